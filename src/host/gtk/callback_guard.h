#pragma once
// GLib, GTK, WebKit and D-Bus call the back end's callbacks from C frames, which an exception must
// not cross. Every such callback runs its body through guarded(): an exception that escapes the
// body ends the process through the fatal path, with a report that names the callback. Runs on
// whatever thread the callback runs on (the main thread for all of this back end's).

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/failure/failure.h"

namespace pelmora_desktop::host::gtk {

// Returns what `body` returns. `where` names the callback in the report; the report's location is
// the callback's own, where guarded() is called.
template <class Body>
decltype(auto) guarded(std::string_view where, Body&& body,
                       std::source_location location = std::source_location::current()) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    base::fail(std::string(where) + ": " + base::describe_exception(std::current_exception()),
               location);
  }
}

}  // namespace pelmora_desktop::host::gtk
