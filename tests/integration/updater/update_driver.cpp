// The program as far as an update goes, for the restart tests: the GTK host with the updater
// facility of this build's configuration, checking once at start and installing what it is
// offered through download_and_install_update, with no dialog to answer. Run from a scratch copy,
// which is what the update replaces.
//
//   update_driver <record> <marker> [more arguments]
//
// <marker> stands for the telemetry session marker: made at start, removed by the final exit
// event. Exit codes: 0 after an installation (the restart follows), 5 no updater, 6 no update
// offered, 7 the installation failed and this version went on running.

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "config/asset_table.h"
#include "config/context.h"
#include "src/base/http/curl_library.h"
#include "src/host/gtk/backend_gtk.h"
#include "src/updater.h"

namespace {

using namespace pelmora_desktop;

runtime::Task<void> update_once(host::App& app) {
  auto updater = app.updater();
  if (!updater) {
    std::printf("no updater: %s\n", updater.error().message.c_str());
    app.exit(5);
    co_return;
  }
  auto checking = (*updater)->check();
  auto checked = co_await std::move(checking);
  if (!checked || !*checked) {
    std::printf("no update offered\n");
    app.exit(6);
    co_return;
  }
  auto installing = download_and_install_update(app, std::move(**checked));
  co_await std::move(installing);
  // After an installation the exit with code 0 has been asked for already, and this one is
  // ignored.
  std::printf("the update task ended\n");
  std::fflush(stdout);
  app.exit(7);
}

}  // namespace

int main(int argc, char** argv) {
  // First, before any thread: the path an update replaces and a restart starts.
  host::gtk::BackendGtk backend;
  if (argc < 3) return 2;
  const std::filesystem::path marker = argv[2];
  std::ofstream(marker) << "running\n";
  http::start_loading_curl();

  host::AppBuilder builder;
  builder.updater().setup([](host::App& app) -> std::expected<void, host::SetupError> {
    runtime::spawn([&app] { return update_once(app); });
    return {};
  });
  auto app = backend.build(std::move(builder),
                           app_context::create_context(app_context::embedded_asset_table()));
  if (!app) {
    std::printf("no application: %s\n", app.error().message.c_str());
    return 3;
  }
  (*app)->run([marker](host::App&, const host::RunEvent& event) {
    if (event.kind != host::RunEvent::Kind::Exit) return;
    std::error_code ignored;
    std::filesystem::remove(marker, ignored);
  });
}
