#pragma once
// A program run as a child process of a test, tied to the test process: it gets SIGTERM when the
// test process ends, however that ends, and on destruction, which waits for it. Test threads.

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

namespace pelmora_desktop::testing {

class TiedChild {
 public:
  enum class Errors { Shown, Silenced };

  // Runs `args`, the program looked up in PATH, with standard input and output on /dev/null (and
  // standard error with them when `errors` says so); it inherits every descriptor that is not
  // closed on exec. Null when it could not be forked.
  static std::unique_ptr<TiedChild> start(std::vector<std::string> args,
                                          Errors errors = Errors::Shown) {
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) return nullptr;
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (getppid() != parent) _exit(1);
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      if (errors == Errors::Silenced) dup2(null, 2);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    return std::unique_ptr<TiedChild>(new TiedChild(pid));
  }

  ~TiedChild() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  TiedChild(const TiedChild&) = delete;
  TiedChild& operator=(const TiedChild&) = delete;

  // Whether it has ended already (it could not start, or failed).
  bool ended() {
    if (!ended_) ended_ = waitpid(pid_, nullptr, WNOHANG) == pid_;
    return ended_;
  }

 private:
  explicit TiedChild(pid_t pid) : pid_(pid) {}
  pid_t pid_;
  bool ended_ = false;
};

}  // namespace pelmora_desktop::testing
