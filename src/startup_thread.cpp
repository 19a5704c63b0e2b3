/*
 * Runs one body on a dedicated pthread with a chosen stack size and turns the way it ended into a
 * value for the caller. Both sides share a single record on the caller's stack: the new thread
 * fills it, and the caller reads it only after joining.
 */
#include "src/startup_thread.h"

#include <fmt/format.h>
#include <pthread.h>

#include <array>
#include <cstring>

#include "src/fatal.h"

namespace pelmora_desktop {
namespace {

struct ThreadStart {
  std::string name;
  std::move_only_function<void()> body;
  std::optional<ConfigThreadError> error;
  bool finished = false;
};

void* start_up_thread_main(void* argument) {
  auto& start = *static_cast<ThreadStart*>(argument);
  pthread_setname_np(pthread_self(), start.name.c_str());
  // A contained fatal error becomes data here, so finished is set on this path too; the caller
  // therefore has to look at error first.
  if (auto ran = detail::run_containing_fatal_errors(start.body); !ran) {
    start.error = ConfigThreadError{ConfigThreadError::Kind::Fatal, std::move(ran.error())};
  }
  start.finished = true;
  return nullptr;
}

std::string stack_size_text(std::size_t stack_bytes) {
  constexpr std::size_t mebibyte = std::size_t{1} << 20;
  // 8388608 gives "8MiB", while 1000 gives "1000-byte" and zero gives "0-byte".
  if (stack_bytes != 0 && stack_bytes % mebibyte == 0) {
    return fmt::format("{}MiB", stack_bytes / mebibyte);
  }
  return fmt::format("{}-byte", stack_bytes);
}

}  // namespace

namespace detail {

std::expected<void, ConfigThreadError> run_body_on_thread_with_stack(
    std::string name, std::size_t stack_bytes, std::move_only_function<void()> body) {
  // The kernel refuses names longer than 15 bytes.
  if (name.size() > 15) {
    name.resize(15);
  }
  // The thread gets a bare pointer to this local, so the function must not return before the join.
  // The join also orders the thread's writes before the reads below, which is why no lock is
  // needed.
  ThreadStart start{std::move(name), std::move(body), std::nullopt, false};

  pthread_attr_t attributes;
  int result = pthread_attr_init(&attributes);
  if (result == 0) {
    result = pthread_attr_setstacksize(&attributes, stack_bytes);
    pthread_t thread;
    if (result == 0) {
      result = pthread_create(&thread, &attributes, start_up_thread_main, &start);
    }
    pthread_attr_destroy(&attributes);
    if (result == 0) {
      pthread_join(thread, nullptr);
    }
  }
  if (result != 0) {
    std::array<char, 256> buffer{};
    // GNU strerror_r may return a static text instead of filling the buffer.
    const char* reason = strerror_r(result, buffer.data(), buffer.size());
    return std::unexpected(
        ConfigThreadError{ConfigThreadError::Kind::SpawnFailed,
                          fmt::format("unable to create thread with {} stack: {}",
                                      stack_size_text(stack_bytes), reason)});
  }
  if (start.error) {
    return std::unexpected(std::move(*start.error));
  }
  // Reached when the thread ended without returning from start_up_thread_main.
  if (!start.finished) {
    return std::unexpected(
        ConfigThreadError{ConfigThreadError::Kind::Fatal, "the thread ended without a result"});
  }
  return {};
}

}  // namespace detail
}  // namespace pelmora_desktop
