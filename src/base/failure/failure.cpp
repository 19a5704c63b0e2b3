/*
 * Ends the process through a replaceable hook, with a built-in default behind it, and turns
 * exceptions into report text.
 */
#include "src/base/failure/failure.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace pelmora_desktop::base {
namespace {

constexpr int failure_exit_code = 101;

std::atomic<FailureHook> installed_hook{nullptr};

[[noreturn]] void default_failure(std::string_view message, std::source_location location) {
  // The precision bounds the read, since a string_view need not end in a null character.
  std::fprintf(stderr, "fatal internal error at %s:%u:%u: %.*s\n", location.file_name(),
               static_cast<unsigned>(location.line()), static_cast<unsigned>(location.column()),
               static_cast<int>(message.size()), message.data());
  // _exit skips stdio's own flushing, so buffered output would be lost without this.
  std::fflush(nullptr);
  _exit(failure_exit_code);
}

}  // namespace

void set_failure_hook(FailureHook hook) {
  installed_hook.store(hook);
}

void fail(std::string_view message, std::source_location location) {
  // One load serves both the test and the call, so a concurrent change cannot make the hook null
  // in between.
  if (auto hook = installed_hook.load()) hook(message, location);
  default_failure(message, location);
}

// Rethrows to find the type; the pointer must not be null.
std::optional<std::string> exception_message(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s;
  } catch (...) {
    return std::nullopt;
  }
}

std::string describe_exception(std::exception_ptr error) {
  return exception_message(error).value_or("unknown exception");
}

}  // namespace pelmora_desktop::base
