#pragma once
// A GTK top-level window holding the application's menu bar, if one is installed, above one WebKit
// web view. Public operations may be called from any thread; create() and the GTK-side members on
// the main thread only.

#include <gtk/gtk.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "src/host/gtk/gobject_ptr.h"
#include "src/host/gtk/web_view_gtk.h"
#include "src/host/window.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;
class DropTargetGtk;
class WebContextGtk;

class WindowGtk final : public Window, public std::enable_shared_from_this<WindowGtk> {
 public:
  // Main thread. Builds the window, the application's menu bar if one is installed, and the web
  // view at `inner_size`, and starts loading the start address.
  static std::shared_ptr<WindowGtk> create(AppGtk& app, WebContextGtk& context,
                                           WindowSettings settings);
  ~WindowGtk() override;

  const std::string& label() const override { return label_; }
  WebView& web_view() override { return web_view_; }
  WebViewGtk& web_view_gtk() { return web_view_; }
  std::expected<bool, HostError> is_visible() const override;
  std::expected<void, HostError> show() override;
  std::expected<void, HostError> hide() override;
  std::expected<void, HostError> unminimize() override;
  std::expected<void, HostError> set_focus() override;
  std::expected<void, HostError> close() override;
  std::expected<void, HostError> destroy() override;
  void on_window_event(WindowEventHandler handler) override;

  bool alive() const { return alive_.load(); }
  // Main thread: the GTK window (destroyed once alive() is false).
  GtkWindow* widget() const { return GTK_WINDOW(widget_); }
  // Main thread: the close-request road shared by the title bar, close() and window.close().
  void request_close();
  // Main thread: shows `bar` (a new GtkMenuBar) above the web view in place of the bar shown so
  // far, and binds `accelerators` instead of that bar's. The window grows or shrinks by the
  // difference in height, so the web view keeps its size, and a centred window stays centred.
  void set_menu_bar(GtkWidget* bar, GObjectPtr<GtkAccelGroup> accelerators);
  // Main thread: hands an event to the window's handlers, in registration order, then to the
  // run-event handler.
  void emit(WindowEvent& event);
  // Queues `op` for the main thread (or runs it at once there) while the window lives.
  std::expected<void, HostError> dispatch(std::move_only_function<void(WindowGtk&)> op);

  WindowGtk(AppGtk& app, std::string label);  // use create()

 private:
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer self);
  static void destroyed(GtkWidget*, gpointer self);
  static void visibility_changed(GtkWidget* widget, gpointer self);

  AppGtk& app_;
  std::string label_;
  WebViewGtk web_view_;
  GtkWidget* widget_ = nullptr;  // owned by GTK's top-level list until destroyed
  GtkWidget* box_ = nullptr;     // the menu bar, then the web view; owned by widget_
  GtkWidget* menu_bar_ = nullptr;
  int menu_bar_height_ = 0;  // logical pixels
  GObjectPtr<GtkAccelGroup> accelerators_;
  bool centered_ = false;
  std::unique_ptr<DropTargetGtk> drop_target_;
  std::atomic<bool> alive_{true};
  std::atomic<bool> visible_{false};
  std::mutex handlers_mutex_;
  std::vector<WindowEventHandler> handlers_;
};

HostError window_gone(const std::string& label);

}  // namespace pelmora_desktop::host::gtk
