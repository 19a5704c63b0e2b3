#include "src/fatal.h"

#include <cxxabi.h>
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

#include "src/base/failure/failure.h"
#include "src/base/log/log.h"

namespace pelmora_desktop {
namespace {

constexpr int fatal_exit_code = 101;

// Thrown by fatal_error on a start-up thread to unwind it back to its entry. Deliberately not a
// std::exception, so that generic handlers in the body do not take it for an ordinary failure.
struct FatalUnwind {};

struct ThreadFatalState {
  bool contains_fatal_errors = false;  // inside run_containing_fatal_errors
  bool fatal = false;
  std::string message;
  bool running_handlers = false;
};

thread_local ThreadFatalState this_thread;

std::string thread_name() {
  if (gettid() == getpid()) {
    return "main";
  }
  std::array<char, 16> name{};
  if (pthread_getname_np(pthread_self(), name.data(), name.size()) != 0 || name[0] == '\0') {
    return "<unnamed>";
  }
  return name.data();
}

void write_to_stderr(std::string_view text) {
  while (!text.empty()) {
    ssize_t written = ::write(STDERR_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) {
      continue;
    }
    if (written <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

void standard_report(const FatalInfo& info) {
  // Written with one write call so that reports of two threads do not interleave.
  write_to_stderr(fmt::format("fatal internal error in thread '{}' at {}:{}:{}: {}\n",
                              thread_name(), info.location.file_name(), info.location.line(),
                              info.location.column(), info.message.value_or("(no message)")));
}

struct HandlerSlot {
  std::mutex mutex;
  std::shared_ptr<const FatalHandler> handler;
};

HandlerSlot& handler_slot() {
  // Never destroyed: a fatal error may arrive while static objects are being torn down.
  static auto* slot = new HandlerSlot{};
  return *slot;
}

std::shared_ptr<const FatalHandler> current_handler() {
  auto& slot = handler_slot();
  std::lock_guard lock(slot.mutex);
  return slot.handler;
}

void flush_outputs() {
  std::fflush(nullptr);
  log::flush();
}

[[noreturn]] void end_process() {
  flush_outputs();
  _exit(fatal_exit_code);
}

// Runs the handler chain on this thread. A fatal error raised by a handler itself cannot be
// reported by that chain again: it ends the process at once.
void report_fatal(const FatalInfo& info) {
  if (this_thread.running_handlers) {
    write_to_stderr(fmt::format("fatal internal error while reporting a fatal internal error: {}\n",
                                info.message.value_or("(no message)")));
    end_process();
  }
  this_thread.running_handlers = true;
  try {
    if (auto handler = current_handler(); handler && *handler) {
      (*handler)(info);
    } else {
      standard_report(info);
    }
  } catch (...) {
    // A handler that throws must not keep the error from ending its thread or the process.
  }
  this_thread.running_handlers = false;
}

// The text of an uncaught exception; none when it is of a type that carries no text.
std::optional<std::string> exception_text(std::exception_ptr error) {
  return base::exception_message(error).transform(
      [](const std::string& text) { return "uncaught exception: " + text; });
}

std::optional<std::string_view> view_of(const std::optional<std::string>& text) {
  if (text) {
    return std::string_view(*text);
  }
  return std::nullopt;
}

[[noreturn]] void on_terminate() noexcept {
  std::optional<std::string> text;
  if (auto error = std::current_exception()) {
    try {
      std::rethrow_exception(error);
    } catch (const FatalUnwind&) {
      // A fatal error already reported could not unwind its thread (a noexcept frame was in the
      // way).
      end_process();
    } catch (...) {
    }
    text = exception_text(error);
  } else {
    text = "terminate called without an active exception";
  }
  report_fatal(FatalInfo{view_of(text), std::source_location::current()});
  end_process();
}

}  // namespace

void install_fatal_path() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    {
      auto& slot = handler_slot();
      std::lock_guard lock(slot.mutex);
      if (!slot.handler) {
        slot.handler = std::make_shared<const FatalHandler>(standard_report);
      }
    }
    std::set_terminate(on_terminate);
    // The layers below the program end fatal errors through this path too.
    base::set_failure_hook([](std::string_view message, std::source_location location) {
      fatal_error(message, location);
    });
  });
}

FatalHandler take_fatal_handler() {
  auto& slot = handler_slot();
  std::lock_guard lock(slot.mutex);
  FatalHandler taken =
      slot.handler && *slot.handler ? *slot.handler : FatalHandler{standard_report};
  slot.handler = std::make_shared<const FatalHandler>(standard_report);
  return taken;
}

void set_fatal_handler(FatalHandler handler) {
  auto shared = std::make_shared<const FatalHandler>(std::move(handler));
  auto& slot = handler_slot();
  std::lock_guard lock(slot.mutex);
  slot.handler = std::move(shared);
}

void fatal_error(std::string_view message, std::source_location location) {
  report_fatal(FatalInfo{message, location});
  if (this_thread.contains_fatal_errors) {
    this_thread.fatal = true;
    this_thread.message = std::string(message);
    throw FatalUnwind{};
  }
  end_process();
}

namespace detail {

std::expected<void, std::string> run_containing_fatal_errors(
    std::move_only_function<void()>& body) {
  this_thread.contains_fatal_errors = true;
  try {
    body();
    if (this_thread.fatal) {
      // The body caught the unwinding of a fatal error and went on; the error still stands.
      return std::unexpected(this_thread.message);
    }
  } catch (const FatalUnwind&) {
    return std::unexpected(this_thread.message);
  } catch (const abi::__forced_unwind&) {
    // Thread cancellation must go on unwinding; the caller sees a thread without a result.
    throw;
  } catch (...) {
    auto text = exception_text(std::current_exception());
    report_fatal(FatalInfo{view_of(text), std::source_location::current()});
    return std::unexpected(text.value_or("uncaught exception of an unknown type"));
  }
  return {};
}

}  // namespace detail
}  // namespace pelmora_desktop
