/*
 * Builds the GTK application with the executable path saved at construction, and forwards loop and
 * notification calls on an App to the AppGtk that live_gtk() finds behind it.
 */
#include "src/host/gtk/backend_gtk.h"

#include <string>
#include <string_view>

#include "src/base/failure/failure.h"
#include "src/host/core/command_line.h"
#include "src/host/gtk/app_gtk.h"

namespace pelmora_desktop::host::gtk {
namespace {

// `caller` opens the failure text, as in "run_loop: the application is gone...", so the log names
// the entry point that was misused.
AppGtk& live_gtk(App& app, std::string_view caller) {
  AppGtk* gtk = AppGtk::live(app);
  if (gtk == nullptr) {
    base::fail(std::string(caller) + ": the application is gone or not one of this back end");
  }
  return *gtk;
}

}  // namespace

BackendGtk::BackendGtk() : executable_(startup_executable()) {}

std::expected<std::unique_ptr<App>, HostError> BackendGtk::build(
    AppBuilder builder, app_context::ApplicationContext context) {
  auto app = AppGtk::create(std::move(builder), std::move(context), executable_);
  if (!app) return std::unexpected(app.error());
  // Ownership moves to the base type, so callers hold only the platform-neutral App.
  return std::unique_ptr<App>(std::move(*app));
}

int run_loop(App& app, RunEventHandler handler) {
  return live_gtk(app, "run_loop").run_loop(std::move(handler));
}

void finish_notifications(App& app) {
  live_gtk(app, "finish_notifications").finish_notifications();
}

}  // namespace pelmora_desktop::host::gtk
