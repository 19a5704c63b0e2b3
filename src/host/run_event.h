#pragma once
// Events of the application's life, delivered to the run-event handler on the main thread.

#include <optional>
#include <string>

namespace pelmora_desktop::host {

enum class WindowEventKind {
  CloseRequested,
  Destroyed,
  // A drag of files over the window's web view: entered, moved over, dropped, or gone without a
  // drop. A drop ends the drag without DragLeft.
  DragEntered,
  DragOver,
  DragDropped,
  DragLeft,
};

struct RunEvent {
  enum class Kind {
    Ready,          // once, after the setup hook succeeded
    ExitRequested,  // an exit was requested; it is never prevented
    Exit,           // once, the final event, when the loop has ended
    WindowEvent     // a window event, after the window's own handlers
  };
  Kind kind;
  int exit_code = 0;                              // ExitRequested and Exit
  std::string window_label{};                     // WindowEvent
  std::optional<WindowEventKind> window_event{};  // WindowEvent
};

}  // namespace pelmora_desktop::host
