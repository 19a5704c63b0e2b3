#pragma once
// Where page errors leave the command bridge for telemetry. The telemetry component installs its
// reporter at start-up; until then reports are dropped. Any thread; never waits for a report.

#include <functional>
#include <optional>
#include <string>

namespace pelmora_desktop {

struct ShellErrorReport {
  std::string message;
  std::optional<std::string> stack;
  std::optional<std::string> page;
};

// Must return at once: it runs on the main thread inside the page's command.
using ShellErrorReporter = std::function<void(ShellErrorReport report)>;

// Replaces the reporter; an empty one drops reports again.
void set_shell_error_reporter(ShellErrorReporter reporter);

// Hands the report to the installed reporter, if any, and returns.
void send_shell_error_report(ShellErrorReport report);

}  // namespace pelmora_desktop
