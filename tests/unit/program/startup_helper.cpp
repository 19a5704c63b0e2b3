// A small program that the start-up tests run in a child process: each mode ends the process one
// way through the fatal path, or shows how an allocation failure ends it (options: helper_main.h).

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include <pelmora/build_settings.h>
#include "src/base/runtime/runtime.h"
#include "src/fatal.h"
#include "src/startup.h"
#include "src/startup_thread.h"
#include "src/telemetry/send.h"
#include "src/telemetry/session.h"
#include "tests/unit/program/helper_main.h"

namespace {

using pelmora_desktop::ConfigThreadError;
using pelmora_desktop::fatal_error;
using pelmora_desktop::run_on_thread_with_stack;

// Ends its own process in the way the given mode names, so that a parent can judge the exit status
// and the output. The modes other than the alloc ones install the fatal path first, then raise an
// error on the main thread or on another one. The config modes pass the result of a context thread
// to finish_like_start_up, which turns a failure into one line and status 101. The alloc modes
// leave the fatal path out and ask operator new for a size it cannot give.
constexpr std::size_t eight_mebibytes = 8 * 1024 * 1024;

// An allocation no machine can satisfy; the volatile keeps the compiler from folding it away.
volatile std::size_t impossible_size = std::size_t{1} << 62;
void* volatile kept = nullptr;

// What start-up does with the configuration thread's result: one line of its own, then 101.
int finish_like_start_up(const std::expected<int, ConfigThreadError>& result) {
  if (!result) {
    const char* kind =
        result.error().kind == ConfigThreadError::Kind::Fatal ? "fatal" : "spawn failed";
    std::fprintf(stderr, "caller: application context failed during its creation (%s): %s\n", kind,
                 result.error().message.c_str());
    std::fflush(stderr);
    // _exit runs no static destructors or atexit handlers and does not flush stdio, which is why
    // stderr is flushed just before.
    _exit(101);
  }
  std::printf("caller: context %d\n", *result);
  return 0;
}

// Returns the exit status for modes that come back: 0 when the mode ran to its end, 2 when it is
// unknown or could not be set up. Blocks without a return are those whose last call is not
// expected to come back.
int run_mode(std::string_view mode) {
  if (mode == "main-fatal") {
    pelmora_desktop::install_fatal_path();
    // Left in the stdio buffer: the fatal path must flush it before the process ends.
    std::fputs("buffered before the error", stdout);
    fatal_error("boom on main");
  }
  if (mode == "chained") {
    pelmora_desktop::install_fatal_path();
    // The old chain has to be taken before the new handler is set, so that the lambda can hold it
    // and pass the error on.
    auto previous = pelmora_desktop::take_fatal_handler();
    pelmora_desktop::set_fatal_handler([previous](const pelmora_desktop::FatalInfo& info) {
      std::string line = "telemetry saw: " + std::string(info.message.value_or("?")) + "\n";
      // write() goes straight to the descriptor, so the line cannot get stuck in a stdio buffer
      // when the process ends.
      [[maybe_unused]] auto written = write(STDERR_FILENO, line.data(), line.size());
      // Without this call the chain would stop here and the handler installed earlier would not
      // run.
      previous(info);
    });
    fatal_error("chained boom");
  }
  if (mode == "config-fatal") {
    pelmora_desktop::install_fatal_path();
    // The lambda needs its explicit int: its body returns no value, so the type would be deduced
    // as void and not fit the int result.
    return finish_like_start_up(run_on_thread_with_stack<int>(
        "pelmora-context", eight_mebibytes, []() -> int { fatal_error("context broke"); }));
  }
  if (mode == "start-up-context-fatal") {
    // Start-up's own handling of the context thread, not a copy of it.
    pelmora_desktop::install_fatal_path();
    pelmora_desktop::build_context_on_startup_thread(
        []() -> pelmora_desktop::app_context::ApplicationContext { fatal_error("context broke"); });
    std::puts("start-up went on after a failed context");
    return 0;
  }
  if (mode == "config-exception") {
    pelmora_desktop::install_fatal_path();
    return finish_like_start_up(
        run_on_thread_with_stack<int>("pelmora-context", eight_mebibytes,
                                      []() -> int { throw std::runtime_error("bad table"); }));
  }
  // The catch clause absorbs a fatal error that travels as an exception, and the thread function
  // then returns 7 like a normal result. The mode shows what the caller is told in that case.
  if (mode == "config-swallowed") {
    pelmora_desktop::install_fatal_path();
    return finish_like_start_up(
        run_on_thread_with_stack<int>("pelmora-context", eight_mebibytes, []() -> int {
          try {
            fatal_error("swallowed boom");
          } catch (...) {
          }
          return 7;
        }));
  }
  if (mode == "config-ok") {
    pelmora_desktop::install_fatal_path();
    return finish_like_start_up(
        run_on_thread_with_stack<int>("pelmora-context", eight_mebibytes, [] { return 42; }));
  }
  if (mode == "config-spawn-fails") {
    pelmora_desktop::install_fatal_path();
    // Leave no room for an 8 MiB stack in the address space.
    rlimit limit{};
    // Read first so that the hard limit is kept; only the soft limit is lowered below.
    getrlimit(RLIMIT_AS, &limit);
    // The first number in statm is the size of the whole address space in pages.
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    unsigned long pages = 0;
    if (statm == nullptr || std::fscanf(statm, "%lu", &pages) != 1) {
      return 2;
    }
    std::fclose(statm);
    // Leaves 1 MiB above what is mapped now. With 2000 pages of 4096 bytes the limit is 8192000 +
    // 1048576 = 9240576 bytes, so a stack of 8388608 more cannot be mapped and the thread fails to
    // start.
    limit.rlim_cur = pages * static_cast<unsigned long>(sysconf(_SC_PAGESIZE)) + (1 << 20);
    setrlimit(RLIMIT_AS, &limit);
    return finish_like_start_up(
        run_on_thread_with_stack<int>("pelmora-context", eight_mebibytes, [] { return 42; }));
  }
  if (mode == "uncaught") {
    pelmora_desktop::install_fatal_path();
    throw std::runtime_error("escaped main");
  }
  if (mode == "uncaught-foreign") {
    pelmora_desktop::install_fatal_path();
    // An int does not derive from std::exception, so there is no what() to take a message from.
    throw 42;
  }
  if (mode == "worker-fatal") {
    pelmora_desktop::install_fatal_path();
    std::thread worker([] {
      // Named before the error is raised, so that whoever handles it can read the name from the
      // thread.
      pthread_setname_np(pthread_self(), "pm-worker");
      fatal_error("worker broke");
    });
    // Keeps the main thread from returning, and so ending the process with 0, before the worker's
    // error has taken effect.
    worker.join();
    std::puts("the worker's error did not end the process");
    return 0;
  }
  if (mode == "reentrant") {
    pelmora_desktop::install_fatal_path();
    // The handler raises a fatal error of its own, so the fatal path is entered again while the
    // first error is still being handled.
    pelmora_desktop::set_fatal_handler(
        [](const pelmora_desktop::FatalInfo&) { fatal_error("handler broke"); });
    fatal_error("first boom");
  }
  if (mode == "handler-throws") {
    pelmora_desktop::install_fatal_path();
    pelmora_desktop::set_fatal_handler(
        [](const pelmora_desktop::FatalInfo&) { throw std::runtime_error("handler threw"); });
    fatal_error("boom past a throwing handler");
  }
  if (mode == "task-throws") {
    pelmora_desktop::install_fatal_path();
    auto task = pelmora_desktop::runtime::spawn([]() -> pelmora_desktop::runtime::Task<int> {
      // The co_await makes the lambda a coroutine, so the exception arises inside the task;
      // without it, the throw would leave the plain call that creates the task.
      co_await pelmora_desktop::runtime::sleep_for(std::chrono::milliseconds(0));
      throw std::runtime_error("upload table corrupted");
    });
    task.wait();
    std::puts("the task's exception did not end the process");
    return 0;
  }
  if (mode == "send-thread-fatal") {
    // A fatal error on a real "faro-send" thread, as a send that broke would raise it.
    pelmora_desktop::install_fatal_path();
    pelmora_desktop::telemetry::spawn_send_thread(
        {.post = [](const auto&, const auto&) { fatal_error("the send broke"); },
         .settings = {std::string(pelmora_desktop::build_settings::collector_url),
                      std::string(pelmora_desktop::build_settings::collector_key)},
         .payload = nlohmann::json::object(),
         .on_end = {}},
        pelmora_desktop::telemetry::Wait::Detached);
    // The thread is detached, so there is nothing to join, and returning could end the process
    // before the error is raised. The loop is there because pause() comes back after a handled
    // signal.
    for (;;) pause();
  }
  // If an allocation in this or the next two modes came back, no later mode would match and the
  // process would end with "unknown mode" and status 2.
  if (mode == "alloc-new") {
    kept = ::operator new(impossible_size);
  }
  if (mode == "alloc-array") {
    kept = ::operator new[](impossible_size + 24);
  }
  if (mode == "alloc-aligned") {
    kept = ::operator new (impossible_size + 64, std::align_val_t{64});
  }
  if (mode == "alloc-nothrow") {
    // The nothrow forms report failure by returning null. Each result is tested at once because
    // the next call overwrites kept; three refusals print "nothrow: 1 1 1".
    kept = ::operator new(impossible_size, std::nothrow);
    bool plain_null = kept == nullptr;
    kept = ::operator new[](impossible_size, std::nothrow);
    bool array_null = kept == nullptr;
    kept = ::operator new (impossible_size, std::align_val_t{64}, std::nothrow);
    bool aligned_null = kept == nullptr;
    std::printf("nothrow: %d %d %d\n", plain_null, array_null, aligned_null);
    return 0;
  }
  std::fprintf(stderr, "unknown mode\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  return pelmora_desktop::startup_test::helper_main(argc, argv, &run_mode);
}
