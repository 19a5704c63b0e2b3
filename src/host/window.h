#pragma once
// A top-level window holding one web view, its settings and its events. Operations may be called
// from any thread unless a comment says otherwise; handlers run on the main thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/windows.h"
#include "src/host/host_error.h"
#include "src/host/run_event.h"
#include "src/host/web_view.h"
#include "src/host/web_view_url.h"

namespace pelmora_desktop::host {

struct LogicalSize {
  double width = 800;
  double height = 600;
};

struct WindowSettings {
  std::string label{};
  WebViewUrl url = WebViewUrl::app("index.html");
  std::string title{};
  LogicalSize inner_size{};
  bool resizable = true;
  bool centered = false;
  bool visible = true;
  std::optional<std::string> user_agent{};  // none: the web view's own
  // Run at the start of every document of the main frame (never in sub-frames), in this order.
  std::vector<std::string> initialization_scripts{};
  DownloadHandler download_handler{};  // none: downloads go ahead unobserved
};

// The settings of a window the program declares (config/windows.h): its label, local page, title
// and inner size; everything else as WindowSettings has it.
inline WindowSettings declared_window_settings(const app_context::DeclaredWindow& window) {
  return WindowSettings{
      .label = std::string(window.label),
      .url = WebViewUrl::app(std::string(window.page)),
      .title = std::string(window.title),
      .inner_size = {.width = window.width, .height = window.height},
  };
}

// A point in the window's content area (menu bar included), in physical pixels from its top left.
struct PhysicalPosition {
  double x = 0;
  double y = 0;
  bool operator==(const PhysicalPosition&) const = default;
};

class WindowEvent {
 public:
  explicit WindowEvent(WindowEventKind kind) : kind_(kind) {}
  // A drag event: DragEntered and DragDropped carry the dragged local paths, in the drag's order
  // (entries that name no local file are left out); DragOver carries none.
  WindowEvent(WindowEventKind kind, std::vector<std::filesystem::path> paths,
              PhysicalPosition position)
      : kind_(kind), paths_(std::move(paths)), position_(position) {}

  WindowEventKind kind() const { return kind_; }
  // CloseRequested only: keeps the window open.
  void prevent_close() { close_prevented_ = true; }
  bool close_prevented() const { return close_prevented_; }
  // DragEntered, DragDropped.
  const std::vector<std::filesystem::path>& paths() const { return paths_; }
  // DragEntered, DragOver, DragDropped: where the pointer is.
  const PhysicalPosition& position() const { return position_; }

 private:
  WindowEventKind kind_;
  bool close_prevented_ = false;
  std::vector<std::filesystem::path> paths_;
  PhysicalPosition position_;
};

class Window;
// Runs on the main thread, in the order of registration.
using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;
  // Lives as long as this object; its operations fail with WindowGone after destruction.
  virtual WebView& web_view() = 0;

  // As last seen on the main thread: shown, minimised included.
  virtual std::expected<bool, HostError> is_visible() const = 0;

  // Dispatch only: on the main thread they act at once, elsewhere they are queued. The error
  // says only that the window was already gone.
  virtual std::expected<void, HostError> show() = 0;
  virtual std::expected<void, HostError> hide() = 0;
  virtual std::expected<void, HostError> unminimize() = 0;
  virtual std::expected<void, HostError> set_focus() = 0;
  // A close request: handlers see CloseRequested and may prevent it; otherwise the window is
  // destroyed. A page's window.close() takes this road too.
  virtual std::expected<void, HostError> close() = 0;
  // Destroys the window without a close request.
  virtual std::expected<void, HostError> destroy() = 0;

  virtual void on_window_event(WindowEventHandler handler) = 0;
};

}  // namespace pelmora_desktop::host
