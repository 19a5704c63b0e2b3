#pragma once
// Runs the drag source program (drag_source.cpp) as a child process: a small window at (10, 10),
// 120 by 120, that offers the given URIs when a drag starts on it; the test moves the pointer
// with xdotool. The destructor closes its input, which quits it, and waits for it.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace pelmora_desktop::test_support {

class DragSource {
 public:
  // xdotool words that pick the offered URIs up: press inside the window, away from its edges,
  // and move far enough for GTK to start a drag.
  static constexpr const char* pick_up = "mousemove 70 70 mousedown 1 mousemove 90 90 sleep 0.3";
  // xdotool words that take the pointer back over the window, where a release drops nothing.
  static constexpr const char* back_over_source = "mousemove 70 70";

  DragSource(const std::string& program, const std::vector<std::string>& uris) {
    int in[2];
    int out[2];
    if (pipe(in) != 0) return;
    if (pipe(out) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    std::vector<std::string> args = {program, "10", "10"};
    args.insert(args.end(), uris.begin(), uris.end());
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> argv;
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
  }
  ~DragSource() {
    if (input_ >= 0) close(input_);  // it quits when its input closes
    if (output_ >= 0) close(output_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  DragSource(const DragSource&) = delete;
  DragSource& operator=(const DragSource&) = delete;

  // Blocks until the program prints `line` (true) or ends (false): "ready" once its window is on
  // screen, "end" when a drag has ended.
  bool wait_for(const std::string& line) {
    if (output_ < 0) return false;
    std::string got;
    char c = 0;
    while (read(output_, &c, 1) == 1) {
      if (c != '\n') {
        got.push_back(c);
        continue;
      }
      if (got == line) return true;
      got.clear();
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
};

}  // namespace pelmora_desktop::test_support
