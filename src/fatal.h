#pragma once
// The process's one fatal path: a chain of fatal-error handlers, the end of the process with exit
// code 101, and the start-up thread with a stack of its own. Every function may be called from any
// thread; install_fatal_path belongs on the main thread before any other thread starts.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

struct ConfigThreadError {
  enum class Kind { SpawnFailed, Fatal } kind;
  std::string message;
};

namespace detail {
std::expected<void, ConfigThreadError> run_body_on_thread_with_stack(
    std::string name, std::size_t stack_bytes, std::move_only_function<void()> body);
}  // namespace detail

// Runs `body` on a new thread with a stack of `stack_bytes` and the thread name `name` (cut to 15
// bytes) and blocks until it ends. A fatal error or an exception inside `body` ends the thread and
// yields Kind::Fatal after the handler chain has run there; a thread that cannot be started yields
// Kind::SpawnFailed. Never call it on a runtime worker or the GTK main loop.
template <class T>
std::expected<T, ConfigThreadError> run_on_thread_with_stack(std::string name,
                                                             std::size_t stack_bytes,
                                                             std::move_only_function<T()> body) {
  if constexpr (std::is_void_v<T>) {
    return detail::run_body_on_thread_with_stack(std::move(name), stack_bytes, std::move(body));
  } else {
    std::optional<T> result;
    auto ran = detail::run_body_on_thread_with_stack(std::move(name), stack_bytes,
                                                     [&result, &body] { result.emplace(body()); });
    if (!ran) {
      return std::unexpected(std::move(ran.error()));
    }
    return std::move(*result);
  }
}

}  // namespace pelmora_desktop
