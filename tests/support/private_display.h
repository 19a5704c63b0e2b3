#pragma once
// An X server of the test's own (Xvfb, 1920x1080), so that tests that move the pointer, press keys
// or place windows by the screen are not disturbed by the windows of tests running beside them on
// the shared display. Start it before GTK opens a display; the process's DISPLAY points at it
// until it stops. Test thread only.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace pelmora_desktop::testing {

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display number and sets DISPLAY; the error says why it could not.
  static std::expected<std::unique_ptr<PrivateDisplay>, std::string> start() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::unexpected(std::string("no pipe"));
    const std::string fd = std::to_string(pipe_fds[1]);
    std::vector<std::string> args = {"Xvfb",         "-displayfd", fd,    "-screen", "0",
                                     "1920x1080x24", "-nolisten",  "tcp", "-noreset"};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
      close(pipe_fds[0]);
      close(pipe_fds[1]);
      return std::unexpected(std::string("Xvfb could not be started"));
    }
    if (pid == 0) {
      // The server goes with the test process, however that ends, and holds none of its output.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      close(pipe_fds[0]);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(pipe_fds[1]);
    std::string number;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(pipe_fds[0]);
    if (number.empty()) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      return std::unexpected(std::string("Xvfb named no display"));
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return std::unique_ptr<PrivateDisplay>(new PrivateDisplay(pid));
  }

  ~PrivateDisplay() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

 private:
  explicit PrivateDisplay(pid_t pid) : pid_(pid) {}
  pid_t pid_;
};

}  // namespace pelmora_desktop::testing
