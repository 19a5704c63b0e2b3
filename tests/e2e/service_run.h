#pragma once
// A user's desktop around the program for one end-to-end run: a display of its own (keys and the
// pointer reach no window of a test running beside it), the whole service's stand-ins in this
// process (the test checks what they received), a notification server that records what the
// program shows, fresh per-user folders and the program itself in a child process. Test threads.

#include <pelmora/build_settings.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tests/e2e/accessible.h"
#include "tests/e2e/e2e_fixture.h"
#include "tests/e2e/screen.h"
#include "tests/support/demo_service/demo_service.h"
#include "tests/support/notification_daemon/notification_daemon.h"
#include "tests/support/private_display.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::testing {

class ServiceRun {
 public:
  ServiceRun() {
    auto display = PrivateDisplay::start();
    if (!display) {
      ADD_FAILURE() << "no display of the run's own: " << display.error();
      return;
    }
    display_ = std::move(*display);
    auto started = test_support::DemoService::start(std::string(build_settings::collector_key),
                                                    [pages = pages_](std::string_view line) {
                                                      std::scoped_lock lock(pages->mutex);
                                                      pages->lines.emplace_back(line);
                                                    });
    if (!started) {
      ADD_FAILURE() << "the stand-ins did not start: " << started.error().message;
      return;
    }
    service_ = std::move(*started);
    notifications_ = test_support::NotificationDaemon::start();
    if (!notifications_) ADD_FAILURE() << "no notification server on the session bus";
  }
  bool ready() const { return display_ && service_ && notifications_; }

  test_support::DemoService& service() { return *service_; }
  const UserFolders& user() const { return user_; }

  // Starts the program (again, once the last one ended) and waits for its main window.
  std::optional<ScreenWindow> start_program() {
    program_.emplace(std::vector<std::string>{PELMORA_PROGRAM_PATH}, user_);
    main_ = wait_for_new_window("Pelmora");
    return main_;
  }
  ChildProcess& program() { return *program_; }
  const ScreenWindow& main_window() const { return *main_; }

  // The web application's page requests so far, as "GET /login 200".
  std::vector<std::string> pages() const {
    std::scoped_lock lock(pages_->mutex);
    return pages_->lines;
  }
  // Waits for the page request `line` at or after position `from` of pages().
  bool wait_for_page(std::string_view line, std::size_t from = 0) const {
    return wait_until([&] { return has_page(line, from); });
  }

  std::vector<test_support::ReceivedNotification> notifications() const {
    return notifications_->received();
  }

  // Signs in on the web application's sign-in page as a user does, with the keyboard: the sign-in
  // button is the page's first control, which the page builds once loaded.
  bool sign_in() {
    if (!wait_for_page("GET /login 200")) return false;
    const auto before = pages().size();
    const auto button = [](bool focused) {
      return [focused](const Accessible& window) {
        return window.find([&](const Accessible& node) {
          return node.role == "push button" && node.name == "デモユーザーでログイン" &&
                 node.showing && (node.focused || !focused);
        }) != nullptr;
      };
    };
    if (!wait_for_accessible(program_->pid(), "the sign-in button", button(false))) return false;
    press_keys(*main_, "Tab");
    if (!wait_for_accessible(program_->pid(), "the sign-in button focused", button(true))) {
      return false;
    }
    press_keys(*main_, "Return");
    return wait_for_page("GET /dashboard 200", before);
  }

 private:
  // Whether the page request `line` came at or after position `from` of pages().
  bool has_page(std::string_view line, std::size_t from) const {
    const auto lines = pages();
    return from < lines.size() && std::find(lines.begin() + from, lines.end(), line) != lines.end();
  }

  struct Pages {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::unique_ptr<PrivateDisplay> display_;
  std::shared_ptr<Pages> pages_ = std::make_shared<Pages>();
  std::unique_ptr<test_support::DemoService> service_;
  std::unique_ptr<test_support::NotificationDaemon> notifications_;
  UserFolders user_;
  std::optional<ChildProcess> program_;
  std::optional<ScreenWindow> main_;
};

}  // namespace pelmora_desktop::testing
