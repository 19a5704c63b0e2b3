#pragma once
// The GTK 3 + WebKitGTK application: event loop, main-thread queue, windows, the web context and
// the page bridge, over the platform-free core (src/host/core/app_core.h) that holds everything
// else. App operations keep the threading rules of src/host/app.h; members below them marked "main
// thread" are the back end's own.

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/context.h"
#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/core/app_core.h"
#include "src/host/gtk/gobject_ptr.h"

namespace pelmora_desktop::host::gtk {

class BridgeGtk;
class MenusGtk;
class NotificationsGtk;
class WebContextGtk;
class WindowGtk;

class AppGtk final : public App {
 public:
  // Main thread. Opens the display, builds the core (facilities in their order) and the web
  // context; fails with BuildFailed when any of them cannot start. An update installs over
  // `executable`, and a restart starts it.
  static std::expected<std::unique_ptr<AppGtk>, HostError> create(
      AppBuilder builder, app_context::ApplicationContext context,
      std::filesystem::path executable);
  ~AppGtk() override;
  // Main thread: the application that is built and not yet destroyed, if `app` is it; the
  // GTK back end holds one at a time.
  static AppGtk* live(App& app);

  void post_to_main(std::move_only_function<void()> fn) override;
  bool on_main_thread() const override;
  std::expected<std::shared_ptr<Window>, HostError> create_window(WindowSettings settings) override;
  std::shared_ptr<Window> window(std::string_view label) const override;
  void exit(int code) override;
  void request_restart() override;
  Notifications& notifications() override { return core_->notifications(); }
  Events& events() override { return core_->events(); }
  Dialogs& dialogs() override { return core_->dialogs(); }
  Menus& menu() override;
  const Paths& paths() const override { return core_->paths(); }
  StateStore& state() override { return core_->state(); }
  Tray& tray() override { return core_->tray(); }
  std::expected<std::shared_ptr<Updater>, UpdateError> updater() override {
    return core_->updater();
  }
  const std::string& product_name() const override { return core_->identity().product_name; }
  const std::string& app_version() const override { return core_->identity().app_version; }
  const std::string& app_identifier() const override { return core_->identity().app_identifier; }
  [[noreturn]] void run(RunEventHandler handler) override;
  // Main thread: run() without its ending. Runs the loop until an exit request, delivers the final
  // exit event and returns the exit code; the process goes on (integration tests end here).
  int run_loop(RunEventHandler handler);
  // Main thread, once the loop has ended: what run() does next before the process ends. The
  // notification sender gets up to 2 s in all to hand what is still queued to the server; what is
  // left is dropped and logged.
  void finish_notifications();

  // The live window with that label, or null.
  std::shared_ptr<WindowGtk> window_gtk(std::string_view label) const;
  // Every live window, in label order.
  std::vector<std::shared_ptr<WindowGtk>> windows_gtk() const;
  // The menu facility, which every window being built asks for the bar.
  MenusGtk& menus_gtk() { return *menus_; }
  // Main thread: a window reports its events and its end.
  void emit_window_event(const std::string& label, WindowEventKind kind);
  void forget_window(const std::string& label);
  // Main thread: window `label` committed a new main-frame document: a new generation, with no
  // event listeners yet.
  void page_committed(const std::string& label);
  // The page bridge every window's web view is wired to.
  BridgeGtk& bridge() { return *bridge_; }

  AppGtk();  // use create()

 private:
  static gboolean drain_queue(gpointer self);
  static gboolean start_running(gpointer self);
  void emit(const RunEvent& event);

  std::unique_ptr<AppCore> core_;
  // The core's notifications when they are this back end's (the facility is registered).
  NotificationsGtk* notifications_gtk_ = nullptr;
  std::unique_ptr<MenusGtk> menus_;
  std::unique_ptr<WebContextGtk> web_context_;
  // The page bridge: made before any window, read-only while the loop runs.
  std::unique_ptr<BridgeGtk> bridge_;
  GObjectPtr<GdkPixbuf> default_icon_;
  std::filesystem::path executable_;
  RunEventHandler run_handler_;
  GMainLoop* loop_ = nullptr;

  std::mutex queue_mutex_;
  std::deque<std::move_only_function<void()>> queue_;

  guint drain_source_ = 0;       // guarded by queue_mutex_
  bool shutting_down_ = false;   // main thread: the App is being destroyed
  bool exit_requested_ = false;  // main thread
  int exit_code_ = 0;            // main thread
  std::atomic<bool> restart_requested_{false};
  std::atomic<bool> loop_ended_{false};
};

}  // namespace pelmora_desktop::host::gtk
