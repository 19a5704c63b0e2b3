#pragma once
// How the ground layer and the host end the process on a fatal internal error without knowing the
// program's fatal path: start-up installs that path as the hook. Until then the default writes one
// line on standard error and ends the process with exit code 101. Any thread.

#include <exception>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace pelmora_desktop::base {

// Must not return; if it does, fail() ends the process as the default would.
using FailureHook = void (*)(std::string_view message, std::source_location location);

// Replaces the hook (null puts the default back). Meant for start-up, before other threads run.
void set_failure_hook(FailureHook hook);

[[noreturn]] void fail(std::string_view message,
                       std::source_location location = std::source_location::current());

// The text an exception carries: what() of a std::exception, or a thrown std::string or C string;
// none for any other type.
std::optional<std::string> exception_message(std::exception_ptr error);

// The text a report gives an exception that escaped: its message, else "unknown exception".
std::string describe_exception(std::exception_ptr error);

}  // namespace pelmora_desktop::base
