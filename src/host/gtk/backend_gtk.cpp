#include "src/host/gtk/backend_gtk.h"

#include "src/base/failure/failure.h"
#include "src/host/core/command_line.h"
#include "src/host/gtk/app_gtk.h"

namespace pelmora_desktop::host::gtk {

BackendGtk::BackendGtk() : executable_(startup_executable()) {}

std::expected<std::unique_ptr<App>, HostError> BackendGtk::build(
    AppBuilder builder, app_context::ApplicationContext context) {
  auto app = AppGtk::create(std::move(builder), std::move(context), executable_);
  if (!app) return std::unexpected(app.error());
  return std::unique_ptr<App>(std::move(*app));
}

int run_loop(App& app, RunEventHandler handler) {
  AppGtk* gtk = AppGtk::live(app);
  if (gtk == nullptr) base::fail("run_loop: the application is gone or not one of this back end");
  return gtk->run_loop(std::move(handler));
}

}  // namespace pelmora_desktop::host::gtk
