#pragma once
// A dumb stand-in for host::App over the real host core: windows are FakeWindows, the tray a
// FakeTray, dialogs and menus are FakeDialogs and FakeMenus, posted work waits in a queue until the
// test calls run_posted() or pump_until() (the "main thread" is whichever thread does that), exits
// and restarts are recorded. Events, the page-command check, the documents of the windows, the
// menu-event handlers and the managed state are the core's own, one per FakeApp; what the event bus
// sends to pages reaches them through the posted work and is recorded per window, and emit_to
// fails as the real host's does for a window that is not there or after end_loop(). The updater is
// a FakeUpdater unless the test gives a source of its own. Any thread.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "src/host/app.h"
#include "src/host/core/app_core.h"
#include "tests/support/fake_dialogs.h"
#include "tests/support/fake_menus.h"
#include "tests/support/fake_notifications.h"
#include "tests/support/fake_tray.h"
#include "tests/support/fake_updater.h"
#include "tests/support/fake_window.h"
#include "tests/support/main_window.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::testing {

class FakePaths final : public host::Paths {
 public:
  explicit FakePaths(std::filesystem::path root = "/nonexistent/pelmora-fake")
      : root_(std::move(root)) {}
  std::expected<std::filesystem::path, host::PathError> app_data_dir() const override {
    return root_ / "data";
  }
  std::expected<std::filesystem::path, host::PathError> app_log_dir() const override {
    return root_ / "state/logs";
  }
  std::expected<std::filesystem::path, host::PathError> web_view_data_dir() const override {
    return root_ / "state";
  }
  std::expected<std::filesystem::path, host::PathError> web_view_cache_dir() const override {
    return root_ / "cache";
  }

 private:
  std::filesystem::path root_;
};

class FakeApp final : public host::App {
 public:
  // What the core is built with: no facilities of the builder's, an empty permission authority
  // and no command handler unless a test gives them.
  struct Options {
    app_context::PermissionAuthority authority{};
    host::CommandHandler command_handler{};
  };

  FakeApp() : FakeApp(Options{}) {}
  explicit FakeApp(Options options) : main_thread_(std::this_thread::get_id()) {
    app_context::ApplicationContext context{};
    context.configuration.product_name = "Pelmora";
    context.configuration.app_version = "2.1.3";
    context.configuration.app_identifier = "ltd.trivane.pelmoraApp";
    context.permission_authority = std::move(options.authority);
    host::AppBuilder builder;
    builder.command_handler(std::move(options.command_handler));
    core_ = host::AppCore::create(
                std::move(builder), std::move(context),
                host::AppCore::Platform{
                    .paths = std::make_unique<FakePaths>(),
                    .tray = [this](const host::AppIdentity&, host::MenuEventHandlers& menu_events)
                        -> std::unique_ptr<host::Tray> {
                      return std::make_unique<FakeTray>(*this, menu_events);
                    },
                })
                .value();
    core_->deliver_page_events(
        *this, [this](const std::string& label, const std::string&, const std::string& message) {
          std::scoped_lock lock(mutex_);
          page_events_[label].push_back(message);
        });
    core_->events().set_window_check(
        [this](std::string_view label) -> std::expected<void, host::HostError> {
          std::scoped_lock lock(mutex_);
          if (loop_ended_) {
            return std::unexpected(
                host::HostError{host::HostError::Code::LoopEnded, "the event loop has ended"});
          }
          if (!core_->window(label)) {
            return std::unexpected(
                host::HostError{host::HostError::Code::WindowGone,
                                "window \"" + std::string(label) + "\" no longer exists"});
          }
          return {};
        });
    menus_ = std::make_unique<FakeMenus>(*this, core_->menu_events());
  }

  // The windows end with the application.
  ~FakeApp() override {
    for (auto& window : core_->windows()) static_cast<FakeWindow&>(*window).set_gone();
  }

  void post_to_main(std::move_only_function<void()> fn) override {
    std::scoped_lock lock(mutex_);
    posted_.push_back(std::move(fn));
  }
  bool on_main_thread() const override { return std::this_thread::get_id() == main_thread_.load(); }

  std::expected<std::shared_ptr<host::Window>, host::HostError> create_window(
      host::WindowSettings settings) override {
    if (auto allowed = core_->may_create_window(settings.label); !allowed) {
      return std::unexpected(std::move(allowed.error()));
    }
    auto window = std::make_shared<FakeWindow>(*this, settings);
    core_->window_created(window);
    return window;
  }
  std::shared_ptr<host::Window> window(std::string_view label) const override {
    return fake_window(label);
  }
  void exit(int code) override {
    std::scoped_lock lock(mutex_);
    exit_codes_.push_back(code);
  }
  void request_restart() override {
    std::scoped_lock lock(mutex_);
    restart_requested_ = true;
  }
  host::Notifications& notifications() override { return notifications_; }
  host::Events& events() override { return core_->events(); }
  host::Dialogs& dialogs() override { return dialogs_; }
  host::Menus& menu() override { return *menus_; }
  const host::Paths& paths() const override { return core_->paths(); }
  host::StateStore& state() override { return core_->state(); }
  host::Tray& tray() override { return core_->tray(); }
  std::expected<std::shared_ptr<host::Updater>, host::UpdateError> updater() override {
    UpdaterSource source;
    {
      std::scoped_lock lock(mutex_);
      if (!updater_source_) return updater_;
      source = updater_source_;
    }
    return source();
  }
  const std::string& product_name() const override { return core_->identity().product_name; }
  const std::string& app_version() const override { return core_->identity().app_version; }
  const std::string& app_identifier() const override { return core_->identity().app_identifier; }
  [[noreturn]] void run(host::RunEventHandler) override { std::abort(); }

  // Hands a page's request to the core's check as the bridge would, from this application and
  // the document its window shows (the test may give the document's token); the request carries
  // this application's invoke key unless the test set one.
  void send_page_request(host::PageRequest request) {
    if (request.invoke_key.empty()) request.invoke_key = core_->invoke_key();
    request.document.generation = core_->document(request.window_label);
    request.app = this;
    core_->handle_page_request(std::move(request));
  }
  // Window `label` committed a new document, as its web view would report.
  void commit_page(std::string_view label) { core_->page_committed(label); }
  host::AppCore& core() { return *core_; }
  // The messages the event bus sent to the pages of window `label` that reached them, in order.
  std::vector<std::string> page_events(std::string_view label) const {
    std::scoped_lock lock(mutex_);
    auto it = page_events_.find(label);
    return it == page_events_.end() ? std::vector<std::string>{} : it->second;
  }

  // Runs what was posted so far, on the calling thread, which becomes the main thread.
  std::size_t run_posted() {
    main_thread_ = std::this_thread::get_id();
    std::deque<std::move_only_function<void()>> work;
    {
      std::scoped_lock lock(mutex_);
      work.swap(posted_);
    }
    for (auto& fn : work) fn();
    return work.size();
  }
  // Destroys what was posted without running it, as a loop that ended would.
  void drop_posted() {
    std::deque<std::move_only_function<void()>> work;
    std::scoped_lock lock(mutex_);
    work.swap(posted_);
  }
  enum class Posted { Run, Drop };
  // Plays the main thread until `done` holds: between checks it runs what was posted on the
  // calling thread (or, with Drop, destroys it unrun); false, and a test failure, at the deadline.
  bool pump_until(const std::function<bool()>& done, Posted posted = Posted::Run,
                  std::chrono::milliseconds deadline = wait_deadline) {
    return wait_until(
        [&] {
          if (posted == Posted::Run) {
            run_posted();
          } else {
            drop_posted();
          }
          return done();
        },
        deadline);
  }
  // Pumps until `task` ends and gives its value; nullopt, the task cancelled, when it did not end
  // before the deadline.
  template <class T>
  std::optional<T> pump_task(runtime::JoinHandle<T>& task, Posted posted = Posted::Run) {
    if (!pump_until([&] { return task.finished(); }, posted)) {
      task.cancel();
      return std::nullopt;
    }
    return task.wait();
  }
  // Window "main" on the start page, as most tests have it; null, and a test failure, when it
  // cannot be built.
  std::shared_ptr<FakeWindow> open_main_window() {
    auto built = create_window(main_on_start_page());
    EXPECT_TRUE(built.has_value()) << (built ? "" : built.error().message);
    return built ? fake_window("main") : nullptr;
  }
  std::shared_ptr<FakeWindow> fake_window(std::string_view label) const {
    return std::static_pointer_cast<FakeWindow>(core_->window(label));
  }
  // Forgets the window, as if it had been destroyed.
  void remove_window(std::string_view label) {
    if (auto window = fake_window(label)) window->set_gone();
    core_->window_gone(label);
  }
  std::vector<int> exit_codes() const {
    std::scoped_lock lock(mutex_);
    return exit_codes_;
  }
  bool restart_requested() const {
    std::scoped_lock lock(mutex_);
    return restart_requested_;
  }
  FakeNotifications& fake_notifications() { return notifications_; }
  // Set its answers before the code under test asks for it.
  FakeUpdater& fake_updater() { return *updater_; }
  // From now on updater() answers what `source` gives (a refusal, or a real updater); none: the
  // fake updater again.
  using UpdaterSource =
      std::function<std::expected<std::shared_ptr<host::Updater>, host::UpdateError>()>;
  void set_updater_source(UpdaterSource source) {
    std::scoped_lock lock(mutex_);
    updater_source_ = std::move(source);
  }
  FakeDialogs& fake_dialogs() { return dialogs_; }
  FakeMenus& fake_menus() { return *menus_; }
  FakeTray& fake_tray() { return static_cast<FakeTray&>(core_->tray()); }
  // From now on emit_to fails with LoopEnded, as after the real loop.
  void end_loop() {
    std::scoped_lock lock(mutex_);
    loop_ended_ = true;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<std::thread::id> main_thread_;
  std::deque<std::move_only_function<void()>> posted_;
  std::vector<int> exit_codes_;
  bool restart_requested_ = false;
  std::map<std::string, std::vector<std::string>, std::less<>> page_events_;
  bool loop_ended_ = false;
  FakeNotifications notifications_;
  std::shared_ptr<FakeUpdater> updater_ = std::make_shared<FakeUpdater>();
  UpdaterSource updater_source_;
  // Declared last, so it goes first: its page sink writes to the members above.
  FakeDialogs dialogs_;
  // Declared late, so it goes early: its page sink and window check read the members above.
  std::unique_ptr<host::AppCore> core_;
  // Holds the core's menu-event handlers.
  std::unique_ptr<FakeMenus> menus_;
};

}  // namespace pelmora_desktop::testing
