#pragma once
// An X server of the test's own (Xvfb, 1920x1080), so that tests that move the pointer, press keys
// or place windows by the screen are not disturbed by the windows of tests running beside them on
// the shared display. Start it before GTK opens a display; the process's DISPLAY points at it
// until it stops. Test thread only.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/tied_child.h"

namespace pelmora_desktop::testing {

class PrivateDisplay {
 public:
  // Starts Xvfb on a free display number and sets DISPLAY; the error says why it could not.
  static std::expected<std::unique_ptr<PrivateDisplay>, std::string> start() {
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return std::unexpected(std::string("no pipe"));
    // Only the write end goes to the server, which names its display there.
    fcntl(pipe_fds[0], F_SETFD, FD_CLOEXEC);
    const std::string fd = std::to_string(pipe_fds[1]);
    // The server holds none of the test's output.
    auto server = TiedChild::start(
        {"Xvfb", "-displayfd", fd, "-screen", "0", "1920x1080x24", "-nolisten", "tcp", "-noreset"},
        TiedChild::Errors::Silenced);
    close(pipe_fds[1]);
    if (!server) {
      close(pipe_fds[0]);
      return std::unexpected(std::string("Xvfb could not be started"));
    }
    std::string number;
    char c = 0;
    while (read(pipe_fds[0], &c, 1) == 1 && c != '\n') number.push_back(c);
    close(pipe_fds[0]);
    if (number.empty()) return std::unexpected(std::string("Xvfb named no display"));
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return std::unique_ptr<PrivateDisplay>(new PrivateDisplay(std::move(server)));
  }

  PrivateDisplay(const PrivateDisplay&) = delete;
  PrivateDisplay& operator=(const PrivateDisplay&) = delete;

 private:
  explicit PrivateDisplay(std::unique_ptr<TiedChild> server) : server_(std::move(server)) {}
  std::unique_ptr<TiedChild> server_;
};

// Gives the test process a private display, once, the first time it is called (in a test suite's
// set-up, before GTK opens a display); it stays until the process ends.
inline void use_private_display() {
  static std::unique_ptr<PrivateDisplay> display;
  if (display) return;
  auto started = PrivateDisplay::start();
  ASSERT_TRUE(started.has_value()) << started.error();
  display = std::move(*started);
}

}  // namespace pelmora_desktop::testing
