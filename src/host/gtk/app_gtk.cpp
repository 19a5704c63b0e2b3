/*
 * Builds the GTK application around the core, runs its main loop and ends the process. create()
 * starts GTK, gives the core its platform parts, then sets up the menus, bridge, icon and web
 * context that windows need later. Work from other threads enters through post_to_main, whose
 * queue an idle source empties on the main thread; exit() goes the same way. run_loop runs the
 * setup hook and passes run events to one handler, and run() adds the notification drain, a
 * restart if asked for, and _exit. The core keeps the window registry, which is read here by
 * casting its entries.
 */
#include "src/host/gtk/app_gtk.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>

#include "src/base/log/log.h"
#include "src/host/core/command_line.h"
#include "src/host/core/deep_link_facility.h"
#include "src/host/core/opener_facility.h"
#include "src/host/gtk/bridge_gtk.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/dialogs_gtk.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/menus_gtk.h"
#include "src/host/gtk/notifications_gtk.h"
#include "src/host/gtk/tray_gtk.h"
#include "src/host/gtk/web_context_gtk.h"
#include "src/host/gtk/window_facility_gtk.h"
#include "src/host/gtk/window_gtk.h"

namespace pelmora_desktop::host::gtk {
namespace {

// The application built and not yet destroyed (main thread).
AppGtk* live_app = nullptr;

// How long the end of the process waits, in all, for notifications still on their way: the last
// one of a run (an upload's outcome) is often queued just before the exit request.
constexpr std::chrono::seconds notification_drain_bound{2};

HostError build_failed(std::string message) {
  return HostError{HostError::Code::BuildFailed, std::move(message)};
}

// Hands an address to the desktop's default handler without waiting for it.
void open_with_default_handler(const std::string& uri) {
  // The launch is only started here; the callback must still call finish to collect the outcome,
  // and on failure it owns the error and frees it.
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        guarded("default handler launch answer", [&] {
          GError* error = nullptr;
          if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
            log::logger("pelmora_desktop::host")
                ->warn("the default handler could not be started: {}", error->message);
            g_error_free(error);
          }
        });
      },
      nullptr);
}

// Shows a local folder through the desktop's default handler for folders.
void open_folder_with_default_handler(const std::filesystem::path& folder) {
  gchar* file_uri = g_filename_to_uri(folder.c_str(), nullptr, nullptr);
  // g_filename_to_uri gives null for a path that is not absolute, so an item with no parent
  // folder, such as a bare file name, opens nothing.
  if (file_uri == nullptr) return;
  open_with_default_handler(file_uri);
  g_free(file_uri);
}

}  // namespace

AppGtk::AppGtk() {
  // Set in the constructor, so live() already works while create() is still building; the
  // destructor clears it if create() fails.
  live_app = this;
}

std::expected<std::unique_ptr<AppGtk>, HostError> AppGtk::create(
    AppBuilder builder, app_context::ApplicationContext context, std::filesystem::path executable) {
  mark_main_thread();
  auto app = std::make_unique<AppGtk>();
  const AppIdentity identity = AppCore::identity_of(context);
  // Both names are set before GTK starts, since GDK derives the window class from the program name
  // when it initialises.
  g_set_prgname(identity.app_identifier.c_str());
  g_set_application_name(identity.product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) {
    return std::unexpected(build_failed("GTK could not open the display"));
  }

  // Filled by the factory below, which captures this local by reference and so must not be called
  // once create() has returned. It stays null when the facility is not built.
  NotificationsGtk* notifications_gtk = nullptr;
  auto make_tray = [&app = *app](const AppIdentity& identity,
                                 MenuEventHandlers& menu_events) -> std::unique_ptr<Tray> {
    return std::make_unique<TrayGtk>(app, menu_events, identity.app_identifier);
  };
  AppCore::Platform platform{
      .paths = std::make_unique<XdgPaths>(identity.app_identifier),
      .notifications = [&notifications_gtk](const AppIdentity& identity)
          -> std::expected<std::unique_ptr<Notifications>, NotificationError> {
        auto notifications =
            NotificationsGtk::create(identity.app_identifier, identity.product_name);
        if (!notifications) return std::unexpected(std::move(notifications.error()));
        notifications_gtk = notifications->get();
        return std::move(*notifications);
      },
      .default_handler =
          DefaultHandler{
              .open_url = [](std::string url) { open_with_default_handler(url); },
              .reveal_item =
                  [](std::filesystem::path item) {
                    // Opens the folder that holds the item, for example /home/me for
                    // /home/me/a.txt; the item itself is not passed on.
                    open_folder_with_default_handler(item.parent_path());
                  },
          },
      .launch_arguments = launch_arguments(),
      .dialogs = [gtk = app.get()]() -> std::unique_ptr<Dialogs> {
        return std::make_unique<DialogsGtk>(*gtk);
      },
      .page_facilities = {make_window_facility_gtk(*app), make_web_view_facility_gtk(*app)},
      .tray = std::move(make_tray),
      .executable = executable,
  };
  auto core = AppCore::create(std::move(builder), std::move(context), std::move(platform));
  if (!core) return std::unexpected(core.error());
  app->core_ = std::move(*core);
  app->notifications_gtk_ = notifications_gtk;
  // Moved only now: the platform above took its own copy, and run() needs this one for a restart.
  app->executable_ = std::move(executable);
  app->menus_ = std::make_unique<MenusGtk>(*app, app->core_->menu_events());

  app->bridge_ = std::make_unique<BridgeGtk>(*app, *app->core_);
  app->core_->deliver_page_events(
      *app, [bridge = app->bridge_.get()](const std::string& label, const std::string& token,
                                          const std::string& message) {
        bridge->deliver_event(label, token, message);
      });
  app->core_->events().set_window_check(
      [gtk = app.get()](std::string_view label) -> std::expected<void, HostError> {
        // Asked first, so that after the loop's end the answer is LoopEnded even for a label with
        // no window.
        if (gtk->loop_ended_) {
          return std::unexpected(HostError{HostError::Code::LoopEnded, "the event loop has ended"});
        }
        auto window = gtk->window_gtk(label);
        if (!window || !window->alive()) return std::unexpected(window_gone(std::string(label)));
        return {};
      });

  // The context was moved into the core above, so from here on it is read through the core.
  auto& app_context = app->core_->context();
  if (const app_context::Image* icon = app->core_->default_window_icon()) {
    auto pixels = icon->rgba();
    // Rows are packed RGBA, 4 bytes a pixel: an icon 32 wide has a stride of 128. g_bytes_new
    // copies the pixels, and the pixbuf holds its own reference to the bytes, so ours is dropped
    // afterwards.
    GBytes* bytes = g_bytes_new(pixels.data(), pixels.size());
    app->default_icon_ = GObjectPtr<GdkPixbuf>::adopt(gdk_pixbuf_new_from_bytes(
        bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon->width),
        static_cast<int>(icon->height), static_cast<int>(icon->width * 4)));
    g_bytes_unref(bytes);
    gtk_window_set_default_icon(app->default_icon_.get());
  }

  const Paths& paths = app->core_->paths();
  auto data_dir = paths.web_view_data_dir();
  if (!data_dir) return std::unexpected(build_failed("web views: " + data_dir.error().message));
  auto cache_dir = paths.web_view_cache_dir();
  if (!cache_dir) return std::unexpected(build_failed("web views: " + cache_dir.error().message));
  if (!app_context.assets) return std::unexpected(build_failed("no local page table"));
  app_context.assets->setup();
  auto web_context = WebContextGtk::create(*data_dir, *cache_dir, *app_context.assets,
                                           app_context.configuration.security);
  if (!web_context) return std::unexpected(web_context.error());
  app->web_context_ = std::move(*web_context);
  return app;
}

// Comparing addresses gives the GTK type without a downcast, and null for any other App.
AppGtk* AppGtk::live(App& app) {
  assert_main_thread();
  return live_app == &app ? live_app : nullptr;
}

AppGtk::~AppGtk() {
  assert_main_thread();
  // Set first, so that windows destroyed below no longer reach the run handler.
  shutting_down_ = true;
  {
    std::scoped_lock lock(queue_mutex_);
    // The source holds a raw pointer to this object and must go before it does; functions still
    // queued are dropped unrun.
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    queue_.clear();
  }
  // A create() that failed before the core was made leaves no windows to destroy.
  if (core_) {
    // windows_gtk() returns a list that shares ownership, so a window may leave the registry while
    // this loop runs.
    for (auto& window : windows_gtk()) window->destroy();
  }
  if (loop_ != nullptr) g_main_loop_unref(loop_);
  if (live_app == this) live_app = nullptr;
}

void AppGtk::post_to_main(std::move_only_function<void()> fn) {
  std::scoped_lock lock(queue_mutex_);
  queue_.push_back(std::move(fn));
  // One idle source serves the whole queue: it is added when none is pending, so ten posts before
  // the next turn cost one source.
  if (drain_source_ == 0) {
    // g_idle_add attaches to the default main context, which is safe from any thread.
    drain_source_ = g_idle_add_full(G_PRIORITY_DEFAULT, &AppGtk::drain_queue, this, nullptr);
  }
}

gboolean AppGtk::drain_queue(gpointer data) {
  return guarded("main-thread queue", [&]() -> gboolean {
    auto* self = static_cast<AppGtk*>(data);
    // Only what was queued before this turn runs now, so a steady stream of posts cannot starve
    // input and drawing.
    std::size_t count = 0;
    {
      std::scoped_lock lock(self->queue_mutex_);
      count = self->queue_.size();
    }
    for (; count > 0; --count) {
      std::move_only_function<void()> fn;
      {
        std::scoped_lock lock(self->queue_mutex_);
        if (self->queue_.empty()) break;
        fn = std::move(self->queue_.front());
        self->queue_.pop_front();
      }
      // Runs with the lock released, so fn may itself call post_to_main. With 3 queued and the
      // first posting a fourth, this turn runs 3 and the fourth waits for the next.
      fn();
    }
    std::scoped_lock lock(self->queue_mutex_);
    // The empty test and the reset share one lock. A post arriving between them would otherwise
    // see a source still registered, add none, and be left with nothing to run it.
    if (!self->queue_.empty()) return G_SOURCE_CONTINUE;
    self->drain_source_ = 0;
    return G_SOURCE_REMOVE;
  });
}

bool AppGtk::on_main_thread() const {
  return is_main_thread();
}

std::expected<std::shared_ptr<Window>, HostError> AppGtk::create_window(WindowSettings settings) {
  if (!is_main_thread()) {
    return std::unexpected(
        HostError{HostError::Code::NotMainThread, "windows are created on the main thread"});
  }
  // The core decides on the label before anything is built; a window is reported to it only once
  // it exists.
  if (auto allowed = core_->may_create_window(settings.label); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto window = WindowGtk::create(*this, *web_context_, std::move(settings));
  core_->window_created(window);
  return window;
}

std::shared_ptr<Window> AppGtk::window(std::string_view label) const {
  return window_gtk(label);
}

std::vector<std::shared_ptr<WindowGtk>> AppGtk::windows_gtk() const {
  std::vector<std::shared_ptr<WindowGtk>> windows;
  // Every window in the core's registry is one this back end made.
  for (auto& window : core_->windows()) {
    windows.push_back(std::static_pointer_cast<WindowGtk>(std::move(window)));
  }
  return windows;
}

Menus& AppGtk::menu() {
  return *menus_;
}

std::shared_ptr<WindowGtk> AppGtk::window_gtk(std::string_view label) const {
  return std::static_pointer_cast<WindowGtk>(core_->window(label));
}

void AppGtk::exit(int code) {
  // Queued even on the main thread: the caller may sit inside a window's destruction.
  post_to_main([this, code] {
    // The first request wins: exit(3) after exit(0) leaves the code at 0 and sends no second
    // ExitRequested.
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
    emit(RunEvent{.kind = RunEvent::Kind::ExitRequested, .exit_code = code});
    if (loop_ != nullptr) g_main_loop_quit(loop_);
  });
}

void AppGtk::request_restart() {
  // Only a flag, read by run() after the loop; ending the loop still takes exit().
  restart_requested_ = true;
}

void AppGtk::emit(const RunEvent& event) {
  if (run_handler_ && !shutting_down_) run_handler_(*this, event);
}

void AppGtk::emit_window_event(const std::string& label, WindowEventKind kind) {
  emit(RunEvent{.kind = RunEvent::Kind::WindowEvent, .window_label = label, .window_event = kind});
}

void AppGtk::page_committed(const std::string& label) {
  core_->page_committed(label);
}

void AppGtk::forget_window(const std::string& label) {
  // The loop goes on with no window left: when to end is the program's choice.
  core_->window_gone(label);
}

gboolean AppGtk::start_running(gpointer data) {
  return guarded("run start", [&]() -> gboolean {
    auto* self = static_cast<AppGtk*>(data);
    self->core_->run_setup(*self);
    self->emit(RunEvent{.kind = RunEvent::Kind::Ready});
    return G_SOURCE_REMOVE;
  });
}

int AppGtk::run_loop(RunEventHandler handler) {
  assert_main_thread();
  run_handler_ = std::move(handler);
  exit_requested_ = false;
  loop_ended_ = false;
  if (loop_ == nullptr) loop_ = g_main_loop_new(nullptr, FALSE);
  // Above the queue's priority: the setup hook runs before anything posted earlier.
  g_idle_add_full(G_PRIORITY_HIGH, &AppGtk::start_running, this, nullptr);
  g_main_loop_run(loop_);
  // Set before the Exit event, so the window check already answers LoopEnded while the handler
  // runs.
  loop_ended_ = true;
  emit(RunEvent{.kind = RunEvent::Kind::Exit, .exit_code = exit_code_});
  return exit_code_;
}

void AppGtk::finish_notifications() {
  assert_main_thread();
  if (notifications_gtk_ != nullptr) notifications_gtk_->finish(notification_drain_bound);
}

void AppGtk::run(RunEventHandler handler) {
  const int code = run_loop(std::move(handler));
  finish_notifications();
  if (restart_requested_) start_again(executable_);
  // Ending with _exit: no static destructor may race the runtime's workers, dialog threads or
  // telemetry sends that are still running.
  log::flush();
  // _exit skips the C library's own flushing, so buffered output is written here.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace pelmora_desktop::host::gtk
