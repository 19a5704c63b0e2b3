#include "src/telemetry_seam.h"

#include <memory>
#include <mutex>

namespace pelmora_desktop {
namespace {

std::mutex reporter_mutex;
std::shared_ptr<const ShellErrorReporter> installed_reporter;

}  // namespace

void set_shell_error_reporter(ShellErrorReporter reporter) {
  auto next = reporter ? std::make_shared<const ShellErrorReporter>(std::move(reporter)) : nullptr;
  std::scoped_lock lock(reporter_mutex);
  installed_reporter = std::move(next);
}

void send_shell_error_report(ShellErrorReport report) {
  std::shared_ptr<const ShellErrorReporter> reporter;
  {
    std::scoped_lock lock(reporter_mutex);
    reporter = installed_reporter;
  }
  // Called outside the lock so that a reporter may itself replace the reporter.
  if (reporter) (*reporter)(std::move(report));
}

}  // namespace pelmora_desktop
