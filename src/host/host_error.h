#pragma once
// The error value of host operations (windows, web views, application). Plain data: any thread.

#include <string>

namespace pelmora_desktop::host {

struct HostError {
  enum class Code {
    LabelTaken,      // a window with that label exists
    WindowGone,      // the window was destroyed
    NotMainThread,   // a main-thread-only operation was called elsewhere
    LoopEnded,       // the event loop ended before the main thread answered
    BuildFailed,     // the application or a window could not be built
    OperationFailed  // the platform refused or failed the operation
  };
  Code code;
  std::string message;  // display text
};

}  // namespace pelmora_desktop::host
