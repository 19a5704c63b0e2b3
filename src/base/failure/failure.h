#pragma once
// How the ground layer and the host end the process on a fatal internal error without knowing the
// program's fatal path: start-up installs that path as the hook. Until then the default writes one
// line on standard error and ends the process with exit code 101. Any thread.

#include <exception>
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

// The text a fatal report gives an exception that escaped: what() of a std::exception, else
// "unknown exception".
std::string describe_exception(std::exception_ptr error);

}  // namespace pelmora_desktop::base
