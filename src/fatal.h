#pragma once
// The process's one fatal path: a chain of fatal-error handlers and the end of the process with
// exit code 101 (on the start-up thread of startup_thread.h, the end of that thread). Every
// function may be called from any thread; install_fatal_path belongs on the main thread before
// any other thread starts.

#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace pelmora_desktop {

// What a fatal-error handler is told. `message` is absent when the error carried no text (an
// uncaught exception of a foreign type).
struct FatalInfo {
  std::optional<std::string_view> message;
  std::source_location location;
};

using FatalHandler = std::function<void(const FatalInfo&)>;

// Installs the standard report (one line on standard error) as the fatal-error handler and routes
// uncaught exceptions (std::terminate) through fatal_error. Calling it again changes nothing.
void install_fatal_path();

// Takes the handler in force (the standard report when none was set) and puts the standard report
// back in its place. A handler set after it owns what it took and calls it after its own work.
FatalHandler take_fatal_handler();
void set_fatal_handler(FatalHandler handler);

// Runs the handler chain on the calling thread. On a thread started by run_on_thread_with_stack it
// then ends that thread, whose result carries the error; on any other thread it flushes standard
// output, standard error and the log and ends the process with exit code 101.
[[noreturn]] void fatal_error(std::string_view message,
                              std::source_location location = std::source_location::current());

namespace detail {
// Runs `body` on the calling thread so that a fatal error or an exception inside it ends `body`
// alone, after the handler chain has run on this thread; the error's text comes back. For the
// start-up thread of startup_thread.h, which is given to `body` alone.
std::expected<void, std::string> run_containing_fatal_errors(std::move_only_function<void()>& body);
}  // namespace detail

}  // namespace pelmora_desktop
