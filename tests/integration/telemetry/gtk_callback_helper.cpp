// A program that the crash-report tests run in a child process: the GTK back end with a program
// handler that throws inside one of the back end's GTK signal callbacks. Options: helper_main.h;
// with LOG_FILE, the home of this run is the folder beside it.

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <tuple>

#include "config/asset_table.h"
#include "config/context.h"
#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/gtk/backend_gtk.h"
#include "src/host/window.h"
#include "tests/unit/program/helper_main.h"

namespace {

using namespace pelmora_desktop;

// The web view's data and cache go to the test's temporary folder, never to the user's. Without
// the accessibility bridge, whose bus lies under the real home, GTK has nothing to warn about.
void use_home_beside(const std::filesystem::path& log_file) {
  const auto home = log_file.parent_path() / "home";
  std::filesystem::create_directories(home);
  setenv("HOME", home.c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  for (const char* name :
       {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) {
    unsetenv(name);
  }
}

int run_mode(std::string_view mode) {
  if (mode != "window-destroy-throws") {
    std::fputs("unknown mode\n", stderr);
    return 2;
  }
  host::AppBuilder builder;
  builder.setup([](host::App& app) -> std::expected<void, host::SetupError> {
    auto window = app.create_window(
        {.label = "main", .url = host::WebViewUrl::external("about:blank"), .visible = false});
    if (!window) return std::unexpected(host::SetupError{window.error().message});
    (*window)->on_window_event([](host::Window&, host::WindowEvent& event) {
      if (event.kind() == host::WindowEventKind::Destroyed) {
        throw std::runtime_error("window handler broke");
      }
    });
    // On the main thread the destruction happens at once, inside GTK's "destroy" signal.
    std::ignore = (*window)->destroy();
    return {};
  });
  host::gtk::BackendGtk backend;
  auto app = backend.build(std::move(builder),
                           app_context::create_context(app_context::embedded_asset_table()));
  if (!app) {
    std::fprintf(stderr, "build: %s\n", app.error().message.c_str());
    return 2;
  }
  (*app)->run([](host::App& app, const host::RunEvent& event) {
    if (event.kind == host::RunEvent::Kind::Ready) {
      std::fputs("the throwing handler did not end the process\n", stderr);
      app.exit(3);
    }
  });
  std::abort();  // run() ends the process itself
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4) use_home_beside(argv[3]);
  return pelmora_desktop::startup_test::helper_main(argc, argv, &run_mode);
}
