#pragma once
// Fixtures of the end-to-end runs: a simulated user's fresh folders, a child process with its
// output in a file, the processes below it, and the desktop's tray (the stand-in watcher) through
// which a run is ended as a user ends it. Test threads only.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/integration/tray/tray_host.h"
#include "tests/support/files.h"
#include "tests/support/gtk/tray_watcher.h"
#include "tests/support/wait.h"

extern char** environ;

namespace pelmora_desktop::testing {

// Fresh per-user folders for one run: there is no single-instance guard, so a shared session
// marker would report false unclean exits and a shared web data folder would mix sign-ins.
class UserFolders {
 public:
  UserFolders() {
    for (const char* name : {"data", "state", "cache", "config"}) {
      std::filesystem::create_directories(root_.path() / name);
    }
  }
  const std::filesystem::path& root() const { return root_.path(); }
  // The program's session marker: present while it runs, gone after a clean exit.
  std::filesystem::path marker() const {
    return root() / "data" / "ltd.trivane.pelmoraApp" / "faro_session_running";
  }
  std::vector<std::pair<std::string, std::string>> variables() const {
    return {{"XDG_DATA_HOME", root() / "data"},
            {"XDG_STATE_HOME", root() / "state"},
            {"XDG_CACHE_HOME", root() / "cache"},
            {"XDG_CONFIG_HOME", root() / "config"}};
  }

 private:
  TempFolder root_{"pelmora-e2e"};
};

// A child process with the user's folders and (for typing paths into the picker) GTK's own file
// chooser; stdout and stderr go to one file. Killed at the end if still running.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const UserFolders& user)
      : output_(user.root() / (std::filesystem::path(argv.front()).filename().string() + ".out")) {
    std::vector<std::string> environment;
    const auto variables = user.variables();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const bool replaced = text.starts_with("GTK_USE_PORTAL=") ||
                            std::ranges::any_of(variables, [&](const auto& variable) {
                              return text.starts_with(variable.first + "=");
                            });
      if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output_.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    if (posix_spawn(&pid_, args.front(), &actions, nullptr, args.data(), envp.data()) != 0) {
      ADD_FAILURE() << "could not start " << argv.front();
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ChildProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait_for_exit(std::chrono::seconds(10));
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string output() const { return read_file(output_); }

  // The exit code (128 + signal when a signal ended it), or none by the deadline.
  std::optional<int> wait_for_exit(std::chrono::milliseconds deadline = wait_deadline) {
    if (pid_ <= 0) return exit_code_;
    int status = 0;
    const bool ended = wait_until(
        [&] {
          const pid_t got = waitpid(pid_, &status, WNOHANG);
          return got == pid_ || (got < 0 && errno != EINTR);
        },
        deadline);
    if (!ended) return std::nullopt;
    pid_ = -1;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return exit_code_;
  }

 private:
  std::filesystem::path output_;
  pid_t pid_ = -1;
  std::optional<int> exit_code_;
};

// The processes whose parent is `parent`, by their command name (as /proc shows it).
inline std::vector<pid_t> children_named(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = entry.path().filename().string();
    if (!std::ranges::all_of(pid, [](char c) { return c >= '0' && c <= '9'; })) continue;
    const std::string stat = read_file(entry.path() / "stat");
    const auto close = stat.rfind(')');
    const auto open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == parent && stat.substr(open + 1, close - open - 1) == name) {
      out.push_back(std::stoi(pid));
    }
  }
  return out;
}

// Chooses `label` in the tray menu of process `program`, as the desktop does for a user: the
// stand-in watcher takes the program's item, and its menu is clicked over the session bus.
inline ::testing::AssertionResult choose_in_tray(pid_t program, const std::string& label) {
  auto watcher = test_support::TrayWatcher::start(TRAY_WATCHER_PATH, program);
  if (!watcher) return ::testing::AssertionFailure() << "the tray watcher did not start";
  auto item = watcher->wait_for_registration();
  if (!item) return ::testing::AssertionFailure() << "the program offered no tray item";
  auto host = TrayHost::connect();
  if (!host) return ::testing::AssertionFailure() << "no session bus";
  auto menu = host->menu_path(*item);
  auto layout = menu ? host->menu_layout(item->bus, *menu) : std::nullopt;
  if (!layout) return ::testing::AssertionFailure() << "the tray item has no menu";
  for (const auto& node : *layout) {
    if (node.label == label) {
      // The answer may never come: quitting ends the program before it replies.
      host->click(item->bus, *menu, node.id);
      return ::testing::AssertionSuccess();
    }
  }
  return ::testing::AssertionFailure() << "no tray menu item " << label;
}

}  // namespace pelmora_desktop::testing
