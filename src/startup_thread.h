#pragma once
// The start-up thread: a body run on a thread of its own with a stack of a given size, whose fatal
// errors end that thread instead of the process, so that the caller decides what follows. Called
// on the main thread during start-up (and by tests); it blocks until the body ends.

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace pelmora_desktop {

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
