// The updater's page commands from a local page of window "main" in a real window, against the
// update service's stand-in over https; the host installs over a scratch executable. The page
// reports by setting its location's fragment.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/asset_table.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/update_service/package_signing.h"
#include "tests/support/update_service/update_service.h"

namespace pelmora_desktop::testing {
namespace {

namespace fs = std::filesystem;
using test_support::UpdateService;

// Takes the updater from a page's script to the installed file. The script checks, installs, then
// asks for a download with the id 99, and gathers the answers in `out`. Success and failure both
// end in `report`, which puts `out` as encoded JSON after the '#' of the page's address. The
// package and manifest must be set before the app runs, since the script starts its check as soon
// as it runs; the test then polls the address and compares the JSON and the executable's bytes.
constexpr std::string_view page_script = R"(
var updater = window.host_api_global.updater;
var invoke = window.host_api_global.core.invoke;
var out = {};
function report() { location.hash = encodeURIComponent(JSON.stringify(out)); }
updater.check().then(function (update) {
  out.isUpdate = update instanceof updater.Update;
  out.version = update.version;
  out.currentVersion = update.currentVersion;
  return update.downloadAndInstall();
}).then(function (value) {
  out.installed = value === undefined ? null : value;
  return invoke('plugin:updater|download', {rid: 99});
}).then(function () { out.unknown = 'answered'; }, function (e) { out.unknown = e; })
  .then(report, function (e) { out.failure = String(e); report(); });
)";

class UpdaterPageCommandsTest : public HostTest {
 protected:
  void SetUp() override {
    auto servers = service_.start_servers();
    ASSERT_TRUE(servers.has_value()) << servers.error();
    servers_ = std::move(*servers);
    fs::create_directories(folder_);
    std::ofstream(executable_) << "old version\n";
    fs::permissions(executable_, fs::perms(0755));
  }

  // `executable_` is built from `folder_`, and members are initialized in the order they are
  // declared, so `folder_` has to stay above it.
  fs::path folder_ = home() / "bin";
  fs::path executable_ = folder_ / "pelmora";
  UpdateService service_;
  UpdateService::Servers servers_;
};

TEST_F(UpdaterPageCommandsTest, CheckThenDownloadAndInstallFromMain) {
  const std::string package = test_support::elf_executable("new version\n");
  // Signing reads a file while the service is given the bytes, so both come from the same
  // `package`. The unnamed stream closes at the end of its statement, before `sign` opens the
  // file.
  const fs::path package_file = home() / "package";
  std::ofstream(package_file) << package;
  service_.set_package("pelmora-2.1.4", {package});
  service_.set_manifest(test_support::offer(
      "2.1.4", UpdateService::package_url("pelmora-2.1.4"),
      test_support::sign(test_support::build_signing_key(PELMORA_UPDATE_KEY_DIR), package_file,
                         "2.1.4")));

  auto pages = std::make_unique<MapAssetSource>();
  pages->add_page("/index.html", "", page_script);
  auto context = app_context::create_context(app_context::embedded_asset_table());
  context.assets = std::move(pages);
  std::shared_ptr<host::Window> window;
  host::AppBuilder builder;
  builder.updater().setup(opening_window(window));
  host::gtk::BackendGtk backend(executable_);
  auto app = backend.build(std::move(builder), std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  std::string fragment;
  // `window` may still be null on an early poll, which then counts as an address without a
  // fragment.
  run_until(**app, [&] {
    auto url = window ? window->web_view().url().value_or("") : "";
    auto hash = url.find('#');
    if (hash == std::string::npos) return false;
    fragment = percent_decoded(url.substr(hash + 1));
    return true;
  });
  // JSON.stringify leaves out members that are undefined, so the script turns an undefined install
  // result into null; otherwise "installed" would be missing here.
  const nlohmann::json expected = {{"isUpdate", true},
                                   {"version", "2.1.4"},
                                   {"currentVersion", "2.1.3"},
                                   {"installed", nullptr},
                                   {"unknown", "update 99 not found"}};
  // With exceptions off, text that is not JSON parses to a discarded value, which fails the
  // comparison and prints the fragment.
  EXPECT_EQ(nlohmann::json::parse(fragment, nullptr, false), expected) << fragment;
  EXPECT_EQ(test_support::read_whole_file(executable_), package);
}

}  // namespace
}  // namespace pelmora_desktop::testing
