#pragma once
// C libraries (GLib, GTK, WebKit, D-Bus, libcurl) call our callbacks from C frames, which an
// exception must not cross. Every such callback runs its body through guarded(): an exception that
// escapes the body ends the process through the fatal path, with a report that names the callback.
// Runs on whatever thread the callback runs on.

#include <exception>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/failure/failure.h"

namespace pelmora_desktop::base {

// Returns what `body` returns. `where` names the callback in the report ("<where>: <exception>");
// the report's location is the callback's own, where guarded() is called.
template <class Body>
decltype(auto) guarded(std::string_view where, Body&& body,
                       std::source_location location = std::source_location::current()) noexcept {
  try {
    return std::forward<Body>(body)();
  } catch (...) {
    fail(std::string(where) + ": " + describe_exception(std::current_exception()), location);
  }
}

}  // namespace pelmora_desktop::base
