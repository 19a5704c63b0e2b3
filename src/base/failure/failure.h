#pragma once
// How the ground layer and the host end the process on a fatal internal error without knowing the
// program's fatal path: start-up installs that path as the hook. Until then the default writes one
// line on standard error and ends the process with exit code 101. Any thread.

#include <source_location>
#include <string_view>

namespace pelmora_desktop::base {

// Must not return; if it does, fail() ends the process as the default would.
using FailureHook = void (*)(std::string_view message, std::source_location location);

// Replaces the hook (null puts the default back). Meant for start-up, before other threads run.
void set_failure_hook(FailureHook hook);

[[noreturn]] void fail(std::string_view message,
                       std::source_location location = std::source_location::current());

}  // namespace pelmora_desktop::base
