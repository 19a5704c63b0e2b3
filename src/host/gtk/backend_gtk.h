#pragma once
// The GTK 3 + WebKitGTK back end, as main.cpp and the integration tests see it: no GTK types
// here. Main thread only.

#include <expected>
#include <filesystem>
#include <memory>

#include "src/host/app.h"
#include "src/host/app_builder.h"

namespace pelmora_desktop::host::gtk {

class BackendGtk final : public Backend {
 public:
  // Saves the path of the executable this process was started from, before any other thread
  // starts (command_line.h): an update installs over it and a restart starts it.
  BackendGtk();
  // The same with `executable` in its place (tests install over a scratch copy).
  explicit BackendGtk(std::filesystem::path executable) : executable_(std::move(executable)) {}
  std::expected<std::unique_ptr<App>, HostError> build(
      AppBuilder builder, app_context::ApplicationContext context) override;

 private:
  std::filesystem::path executable_;
};

// For an App built by BackendGtk: runs its loop until an exit request, delivers the final exit
// event and returns the exit code, leaving the process running (App::run ends the process).
int run_loop(App& app, RunEventHandler handler);

// For an App built by BackendGtk whose loop has ended: what App::run does next before the process
// ends. Notifications still queued get up to 2 s in all to reach the server; the rest are dropped
// and logged.
void finish_notifications(App& app);

}  // namespace pelmora_desktop::host::gtk
