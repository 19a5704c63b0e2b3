/*
 * Builds one top-level window around a web view and carries it through to destruction. Public
 * operations go through dispatch, which runs them at once on the main thread and otherwise posts
 * them there. The title bar and close() meet in request_close, which asks the handlers before
 * destroying the widget. GTK's destroy signal then leads to destroyed, which marks the window
 * dead, detaches its parts, reports the event and has the application forget it. Other threads
 * read only the atomic flags and the mutex-guarded handler list.
 */
#include "src/host/gtk/window_gtk.h"

#include <cmath>

#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/bridge_gtk.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/drop_target_gtk.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/menus_gtk.h"
#include "src/host/gtk/web_context_gtk.h"

namespace pelmora_desktop::host::gtk {

HostError window_gone(const std::string& label) {
  return HostError{HostError::Code::WindowGone, "window \"" + label + "\" no longer exists"};
}

// Leaves widget_ and box_ null until create() fills them. The object must be owned by a
// shared_ptr, because dispatch, request_close and destroyed call shared_from_this.
WindowGtk::WindowGtk(AppGtk& app, std::string label)
    : app_(app), label_(std::move(label)), web_view_(app, *this) {}

// Defined here, where DropTargetGtk is a complete type, as the unique_ptr member needs to delete
// it.
WindowGtk::~WindowGtk() = default;

std::shared_ptr<WindowGtk> WindowGtk::create(AppGtk& app, WebContextGtk& context,
                                             WindowSettings settings) {
  assert_main_thread();
  auto self = std::make_shared<WindowGtk>(app, settings.label);

  GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  self->widget_ = widget;
  GtkWindow* window = GTK_WINDOW(widget);
  gtk_window_set_title(window, settings.title.c_str());
  // lround takes halves away from zero, so 800.5 becomes 801. This is the size without a menu bar;
  // set_menu_bar adds the bar's height later.
  gtk_window_set_default_size(window, static_cast<int>(std::lround(settings.inner_size.width)),
                              static_cast<int>(std::lround(settings.inner_size.height)));
  gtk_window_set_resizable(window, settings.resizable ? TRUE : FALSE);
  self->centered_ = settings.centered;
  if (settings.centered) gtk_window_set_position(window, GTK_WIN_POS_CENTER);
  self->box_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_container_add(GTK_CONTAINER(widget), self->box_);

  GObjectPtr<WebKitUserContentManager> scripts =
      GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  // The bridge and the scripts go into the manager before the load below starts, so they are in
  // place for the first document.
  app.bridge().install(scripts.get(), *self);
  for (const std::string& source : settings.initialization_scripts) {
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(scripts.get(), script);
    // The manager holds its own reference to the script, so this one is given back.
    webkit_user_script_unref(script);
  }
  GObjectPtr<WebKitSettings> web_settings =
      GObjectPtr<WebKitSettings>::adopt(webkit_settings_new());
  if (settings.user_agent) {
    webkit_settings_set_user_agent(web_settings.get(), settings.user_agent->c_str());
  }
  // The context and content manager can only be set while a WebKit view is being constructed,
  // hence g_object_new with properties. The view takes its own references to the objects passed
  // in.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.context(),
                                            "user-content-manager", scripts.get(), "settings",
                                            web_settings.get(), nullptr));
  gtk_box_pack_end(GTK_BOX(self->box_), GTK_WIDGET(view), TRUE, TRUE, 0);
  // Signals are wired before load() is called, so the first navigation is seen too.
  self->web_view_.attach(view, std::move(settings.download_handler));
  self->drop_target_ = std::make_unique<DropTargetGtk>(*self, view);
  app.menus_gtk().attach(*self);

  // The signals carry a raw pointer and hold no reference, so the object must outlive the widget.
  // They are connected before the window is shown, or visible_ would miss the first "show".
  g_signal_connect(widget, "delete-event", G_CALLBACK(&WindowGtk::delete_event), self.get());
  g_signal_connect(widget, "destroy", G_CALLBACK(&WindowGtk::destroyed), self.get());
  g_signal_connect(widget, "show", G_CALLBACK(&WindowGtk::visibility_changed), self.get());
  g_signal_connect(widget, "hide", G_CALLBACK(&WindowGtk::visibility_changed), self.get());

  self->web_view_.load(settings.url.resolved().c_str());
  // The view and box are shown even when the window starts hidden, so a later show() of the
  // top-level alone reveals everything.
  gtk_widget_show(GTK_WIDGET(view));
  gtk_widget_show(self->box_);
  if (settings.visible) {
    gtk_widget_show(widget);
    // The map request would otherwise wait in Xlib's buffer until the caller's remaining set-up
    // makes a round trip or the loop turns.
    gdk_display_flush(gtk_widget_get_display(widget));
  }
  return self;
}

void WindowGtk::set_menu_bar(GtkWidget* bar, GObjectPtr<GtkAccelGroup> accelerators) {
  assert_main_thread();
  if (!alive_) {
    // Never shown: sink the floating reference and let it go.
    g_object_ref_sink(bar);
    gtk_widget_destroy(bar);
    g_object_unref(bar);
    return;
  }
  GtkWindow* window = GTK_WINDOW(widget_);
  // Destroying the old bar also takes it out of the box. Its accelerators belong to the window,
  // not the bar, and have to be removed separately.
  if (menu_bar_ != nullptr) gtk_widget_destroy(menu_bar_);
  if (accelerators_) gtk_window_remove_accel_group(window, accelerators_.get());
  menu_bar_ = bar;
  accelerators_ = std::move(accelerators);
  gtk_window_add_accel_group(window, accelerators_.get());
  gtk_box_pack_start(GTK_BOX(box_), bar, FALSE, FALSE, 0);
  // The web view was packed first, so the bar has to be moved to the front to appear above it.
  gtk_box_reorder_child(GTK_BOX(box_), bar, 0);
  // Shown before it is measured, because a menu bar counts only its visible items in its height.
  gtk_widget_show_all(bar);

  int minimum = 0;
  int natural = 0;
  gtk_widget_get_preferred_height(bar, &minimum, &natural);
  // Only the difference is applied. For a 600-pixel view, a first bar of 28 makes the window 628;
  // replacing it with one of 25 gives -3 and 625, and the view stays at 600.
  const int grow = natural - menu_bar_height_;
  menu_bar_height_ = natural;
  if (grow == 0) return;
  int width = 0;
  int height = 0;
  gtk_window_get_size(window, &width, &height);
  height += grow;
  gtk_window_resize(window, width, height);
  // A window not shown yet is centred when it is; one on screen is moved as GTK would centre it.
  GdkWindow* on_screen = gtk_widget_get_window(widget_);
  if (!centered_ || on_screen == nullptr || !gtk_widget_get_mapped(widget_)) return;
  GdkMonitor* monitor =
      gdk_display_get_monitor_at_window(gtk_widget_get_display(widget_), on_screen);
  if (monitor == nullptr) return;
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  // In a work area at (0, 30) of 1920 by 1050, an 800 by 628 window goes to x = 560 and y = 30 +
  // 211 = 241.
  gtk_window_move(window, area.x + (area.width - width) / 2, area.y + (area.height - height) / 2);
}

// Off the main thread GTK must not be asked, so the answer comes from the flag kept by
// visibility_changed. A show() still in the queue is not reflected yet.
std::expected<bool, HostError> WindowGtk::is_visible() const {
  if (!alive_) return std::unexpected(window_gone(label_));
  if (is_main_thread()) return gtk_widget_get_visible(widget_) != FALSE;
  return visible_.load();
}

// Off the main thread, success means only that the operation was queued. On the main thread it has
// already run when this returns.
std::expected<void, HostError> WindowGtk::dispatch(std::move_only_function<void(WindowGtk&)> op) {
  if (!alive_) return std::unexpected(window_gone(label_));
  if (is_main_thread()) {
    op(*this);
    return {};
  }
  // The captured shared_ptr keeps this object valid while it waits. The window may be destroyed in
  // the meantime, so alive_ is checked again and the operation is silently dropped if it was.
  app_.post_to_main([self = shared_from_this(), op = std::move(op)]() mutable {
    if (self->alive_) op(*self);
  });
  return {};
}

std::expected<void, HostError> WindowGtk::show() {
  return dispatch([](WindowGtk& w) { gtk_widget_show(w.widget_); });
}

std::expected<void, HostError> WindowGtk::hide() {
  return dispatch([](WindowGtk& w) { gtk_widget_hide(w.widget_); });
}

std::expected<void, HostError> WindowGtk::unminimize() {
  return dispatch([](WindowGtk& w) { gtk_window_deiconify(GTK_WINDOW(w.widget_)); });
}

std::expected<void, HostError> WindowGtk::set_focus() {
  return dispatch([](WindowGtk& w) { gtk_window_present(GTK_WINDOW(w.widget_)); });
}

std::expected<void, HostError> WindowGtk::close() {
  return dispatch([](WindowGtk& w) { w.request_close(); });
}

std::expected<void, HostError> WindowGtk::destroy() {
  // Goes straight to destruction: no CloseRequested event is sent, so handlers cannot prevent it.
  return dispatch([](WindowGtk& w) { gtk_widget_destroy(w.widget_); });
}

void WindowGtk::on_window_event(WindowEventHandler handler) {
  std::scoped_lock lock(handlers_mutex_);
  handlers_.push_back(std::move(handler));
}

void WindowGtk::emit(WindowEvent& event) {
  std::vector<WindowEventHandler> handlers;
  {
    std::scoped_lock lock(handlers_mutex_);
    // Handlers run on a copy, outside the lock: one may register another without deadlocking, and
    // a nested destruction may clear the list during the loop. A handler added meanwhile first
    // hears the next event.
    handlers = handlers_;
  }
  for (auto& handler : handlers) handler(*this, event);
  app_.emit_window_event(label_, event.kind());
}

void WindowGtk::request_close() {
  assert_main_thread();
  if (!alive_) return;
  // A handler may destroy the window and so drop the last other reference; this one keeps the
  // members valid until the end. For the same reason alive_ is tested again before destroying.
  auto keep = shared_from_this();
  WindowEvent event(WindowEventKind::CloseRequested);
  emit(event);
  if (!event.close_prevented() && alive_) gtk_widget_destroy(widget_);
}

// Returning TRUE stops GTK's default of destroying the window, so a prevented close leaves it
// open.
gboolean WindowGtk::delete_event(GtkWidget*, GdkEvent*, gpointer self) {
  return guarded("window delete-event", [&]() -> gboolean {
    static_cast<WindowGtk*>(self)->request_close();
    return TRUE;  // destruction, if any, already happened in request_close
  });
}

void WindowGtk::destroyed(GtkWidget*, gpointer data) {
  guarded("window destroy", [&] {
    assert_main_thread();
    auto* raw = static_cast<WindowGtk*>(data);
    // The exchange lets the teardown run once even if GTK emits "destroy" again. Clearing the flag
    // first also makes operations called from Destroyed handlers fail with WindowGone and queued
    // ones do nothing.
    if (!raw->alive_.exchange(false)) return;
    // Holds the object through forget_window, after which the application may no longer refer to
    // it.
    auto self = raw->shared_from_this();
    self->visible_ = false;
    self->drop_target_->detach();
    self->web_view_.detach();
    WindowEvent event(WindowEventKind::Destroyed);
    self->emit(event);
    {
      // Handlers often hold the window itself; dropping them breaks that cycle.
      std::scoped_lock lock(self->handlers_mutex_);
      // Cleared only after the Destroyed event has gone out, since the handlers still have to hear
      // it.
      self->handlers_.clear();
    }
    self->app_.forget_window(self->label_);
  });
}

void WindowGtk::visibility_changed(GtkWidget* widget, gpointer self) {
  guarded("window show/hide", [&] {
    // GTK's own show and hide handling runs before connected handlers, so the widget already
    // reports its new state here.
    static_cast<WindowGtk*>(self)->visible_ = gtk_widget_get_visible(widget) != FALSE;
  });
}

}  // namespace pelmora_desktop::host::gtk
