// The local demo: starts the stand-ins of the whole service, runs the program against them and
// stops them when it ends. Runs under with-standins (scripts/run starts it so), which gives the
// .test names and the trust in them to this process tree only.
//
//   pelmora_demo PROGRAM [ARGS...]
//
// Ends with the program's exit code (128 + the signal's number when a signal ended it).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <pelmora/build_settings.h>

#include "tests/support/demo_service/demo_service.h"

extern char** environ;

namespace {

using pelmora_desktop::test_support::DemoService;

void say(std::string_view line) {
  fmt::print(stderr, "pelmora_demo: {}\n", line);
  std::fflush(stderr);
}

std::string_view variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "(unset)";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fmt::print(stderr, "usage: pelmora_demo PROGRAM [ARGS...]\n");
    return 2;
  }
  // Signals are taken in turn below and handed to the program; every server thread started from
  // here on inherits the mask, so none of them is picked to take a signal instead.
  sigset_t handled;
  sigemptyset(&handled);
  for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&handled, signal);
  pthread_sigmask(SIG_BLOCK, &handled, nullptr);

  auto service = DemoService::start(
      std::string(pelmora_desktop::build_settings::collector_key), [](std::string_view line) {
        say(fmt::format("{} {}", pelmora_desktop::test_support::demo_web_host, line));
      });
  if (!service) {
    say(fmt::format("the stand-ins did not start: {} (is this under with-standins?)",
                    service.error().message));
    return 1;
  }
  say("stand-ins of the service are up on https://pelmora.test (sign in as the demo user), "
      "api., storage., updates. and collector.pelmora.test");
  say(fmt::format("per-user folders: XDG_DATA_HOME={} XDG_STATE_HOME={} XDG_CACHE_HOME={}",
                  variable("XDG_DATA_HOME"), variable("XDG_STATE_HOME"),
                  variable("XDG_CACHE_HOME")));

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  pid_t program = -1;
  const int spawned = posix_spawn(&program, argv[1], nullptr, &attributes, argv + 1, environ);
  posix_spawnattr_destroy(&attributes);
  if (spawned != 0) {
    say(fmt::format("cannot start {}: {}", argv[1], std::strerror(spawned)));
    return 1;
  }

  int status = 0;
  for (;;) {
    siginfo_t info{};
    if (sigwaitinfo(&handled, &info) < 0) {
      if (errno == EINTR) continue;
      say(fmt::format("waiting for signals failed: {}", std::strerror(errno)));
      kill(program, SIGTERM);
      while (waitpid(program, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    if (info.si_signo != SIGCHLD) {
      kill(program, info.si_signo);
      continue;
    }
    const pid_t ended = waitpid(program, &status, WNOHANG);
    if (ended == program) break;
    if (ended < 0 && errno != EINTR) {
      say(fmt::format("lost the program: {}", std::strerror(errno)));
      status = 1 << 8;
      break;
    }
  }
  service->reset();  // stops every stand-in
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  say(fmt::format("the program ended with exit code {}; the stand-ins are stopped", code));
  return code;
}
