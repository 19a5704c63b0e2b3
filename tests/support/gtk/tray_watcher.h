#pragma once
// Runs the stand-in tray watcher (tray_watcher.cpp) as a child process for one test and reads
// what it reports. Any test thread; the destructor stops the watcher and waits for it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace pelmora_desktop::test_support {

// One registration the watcher accepted.
struct RegisteredItem {
  std::string bus;
  std::string path;
};

// One registration the watcher refused, with the watcher's monotonic clock at that moment.
struct Refusal {
  std::string bus;
  std::chrono::microseconds at{};
};

class TrayWatcher {
 public:
  // Starts `program`, accepting the items of process `pid` only (after refusing its first
  // `refusals` registrations), and waits until it owns the watcher's name. Null when it could not
  // be started or did not get the name by `deadline`.
  static std::unique_ptr<TrayWatcher> start(
      const std::string& program, pid_t pid, unsigned long refusals = 0,
      std::chrono::seconds deadline = std::chrono::seconds(30)) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string pid_text = std::to_string(pid);
    std::string refusals_text = std::to_string(refusals);
    std::string program_text = program;
    char* argv[] = {program_text.data(), pid_text.data(), refusals_text.data(), nullptr};
    std::unique_ptr<TrayWatcher> watcher(new TrayWatcher());
    const int spawned =
        posix_spawn(&watcher->pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (spawned != 0) {
      close(out[0]);
      watcher->pid_ = 0;
      return nullptr;
    }
    watcher->out_ = out[0];
    if (!watcher->wait_for("owner", deadline)) return nullptr;
    return watcher;
  }

  ~TrayWatcher() { stop(); }
  TrayWatcher(const TrayWatcher&) = delete;
  TrayWatcher& operator=(const TrayWatcher&) = delete;

  // The next registration it reports, or none by `deadline`.
  std::optional<RegisteredItem> wait_for_registration(
      std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto fields = wait_for_fields("registered ", deadline);
    if (!fields) return std::nullopt;
    return RegisteredItem{fields->first, fields->second};
  }

  // The next refusal it reports, or none by `deadline`.
  std::optional<Refusal> wait_for_refusal(
      std::chrono::seconds deadline = std::chrono::seconds(30)) {
    auto fields = wait_for_fields("refused ", deadline);
    if (!fields) return std::nullopt;
    return Refusal{fields->first, std::chrono::microseconds(std::stoll(fields->second))};
  }

  // Ends the watcher (its name leaves the bus with it) and waits for it.
  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      pid_ = 0;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  TrayWatcher() = default;

  // The two fields after `prefix` of the next line that starts with it.
  std::optional<std::pair<std::string, std::string>> wait_for_fields(
      std::string_view prefix, std::chrono::seconds deadline) {
    auto line = wait_for(prefix, deadline);
    if (!line) return std::nullopt;
    const std::string rest = line->substr(prefix.size());
    const auto space = rest.find(' ');
    if (space == std::string::npos) return std::nullopt;
    return std::pair{rest.substr(0, space), rest.substr(space + 1)};
  }

  // The next line that starts with `prefix`; earlier lines are passed over.
  std::optional<std::string> wait_for(std::string_view prefix, std::chrono::seconds deadline) {
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        if (line.starts_with(prefix)) return line;
        continue;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[512];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;  // the watcher ended
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

}  // namespace pelmora_desktop::test_support
