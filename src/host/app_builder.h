#pragma once
// Assembles an application: facilities in registration order, the setup hook, the command handler.
// A back end turns it into an App (Backend::build). Main thread only.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/host/app.h"
#include "src/host/host_error.h"
#include "src/host/page_request.h"

namespace pelmora_desktop::app_context {
struct ApplicationContext;
}

namespace pelmora_desktop::host {

class AppBuilder;

struct SetupError {
  std::string message;  // display text
};

// Runs once on the main thread when the event loop is ready, before any other event. A failure
// is fatal: it ends the process through base::fail.
using SetupHook = std::move_only_function<std::expected<void, SetupError>(App& app)>;

// Host facilities in registration order; each also answers page commands under its own name.
enum class Facility { Notifications, Log, Opener, DeepLink, Dialog, Updater };

class Backend {
 public:
  virtual ~Backend() = default;
  // Initialises the facilities in their order and builds the application. The context is taken
  // whole: its configuration, icon and local page table serve the application from then on.
  virtual std::expected<std::unique_ptr<App>, HostError> build(
      AppBuilder builder, app_context::ApplicationContext context) = 0;
};

class AppBuilder {
 public:
  // OS notifications, posted under the application identifier.
  AppBuilder& notifications();
  // The log facility with its defaults: every level, standard output and "<product name>.log"
  // in the log folder, 40000 bytes.
  AppBuilder& log();
  // The link opener, with its page-side link handling on.
  AppBuilder& opener();
  // Deep links: records a launch whose one argument is a link of a configured scheme.
  AppBuilder& deep_link();
  AppBuilder& dialog();
  AppBuilder& updater();
  AppBuilder& setup(SetupHook hook);
  // Receives every page command that is no facility command (main thread).
  AppBuilder& command_handler(CommandHandler handler);

  // For back ends.
  const std::vector<Facility>& facilities() const { return facilities_; }
  SetupHook take_setup() { return std::move(setup_); }
  const CommandHandler& commands() const { return command_handler_; }

 private:
  std::vector<Facility> facilities_;
  SetupHook setup_;
  CommandHandler command_handler_;
};

}  // namespace pelmora_desktop::host
