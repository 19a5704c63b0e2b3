// The upload-settings dialog flow in real windows with the real settings page: the page gets the
// file list through its listener from the flow's own send and answers through its buttons; the
// upload road behind the flow is the fake one, which records what reaches the storage.
#include "src/upload_dialog.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/asset_table.h"
#include "config/context.h"
#include "src/host/gtk/backend_gtk.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/files.h"

namespace pelmora_desktop::testing {
namespace {

using Paths = std::vector<std::filesystem::path>;

class UploadDialogTest : public HostTest {
 protected:
  // The program's own context and local pages; `setup` starts what the test needs.
  std::unique_ptr<host::App> make_app(host::SetupHook setup) {
    host::AppBuilder builder;
    builder.setup(std::move(setup));
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder),
                             app_context::create_context(app_context::embedded_asset_table()));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  // Main thread: the settings page has run `script`, which ends by setting the location's
  // fragment; the fragment once it is there.
  static std::optional<std::string> fragment(host::Window& window) {
    auto url = window.web_view().url();
    if (!url) return std::nullopt;
    const auto hash = url->find('#');
    if (hash == std::string::npos) return std::nullopt;
    return url->substr(hash + 1);
  }

  // As the page's encodeURIComponent writes `text`.
  static std::string encoded(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
      if (std::isalnum(c) || std::string_view("-_.!~*'()").find(c) != std::string_view::npos) {
        out += static_cast<char>(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        out += escaped;
      }
    }
    return out;
  }

  std::filesystem::path file(const std::string& name) {
    auto path = home() / name;
    write_file(path, "content of " + name);
    return path;
  }

  upload::testing::FakeUploadServices fakes_;
  std::shared_ptr<upload::UploadServices> services_ =
      std::make_shared<upload::UploadServices>(fakes_.bundle());
};

// Two files (one named with a blank and Japanese, one not UTF-8) reach the page, and its upload
// button uploads both with the page's settings; the flow closes the dialog.
TEST_F(UploadDialogTest, ThePagesUploadButtonUploadsTheChosenFiles) {
  const Paths paths = {file("a b 日本.txt"), file("raw-\xFF.bin")};
  auto app = make_app([&](host::App& app) -> std::expected<void, host::SetupError> {
    runtime::spawn(
        [&app, paths, services = services_] { return run_upload_dialog(app, paths, services); });
    return {};
  });
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] {
    auto dialog = app->window("upload-settings");
    return dialog && dialog->web_view().url().value_or("").ends_with("upload-settings.html");
  });
  auto dialog = app->window("upload-settings");
  ASSERT_NE(dialog, nullptr);
  // The list comes from the flow's one send, which waits until the page listens for it.
  std::string shown;
  run_until(*app, [&] {
    std::ignore = dialog->web_view().evaluate_script(
        "location.hash = 'chips:' + Array.from(document.querySelectorAll('#file-list > *'), "
        "c => encodeURIComponent(c.textContent + ' / ' + c.title)).join('|') + ':' + "
        "encodeURIComponent(document.getElementById('file-count').textContent);");
    shown = fragment(*dialog).value_or("");
    return shown.starts_with("chips:") && shown != "chips::";
  });
  EXPECT_EQ(shown, "chips:" + encoded("a b 日本.txt / a b 日本.txt (25 B)") + "|" +
                       encoded("raw-\uFFFD.bin / raw-\uFFFD.bin (20 B)") + ":" +
                       encoded("2 件のファイルを選択中"));

  std::ignore = dialog->web_view().evaluate_script(
      "document.getElementById('download-limit').value = '3';"
      "document.getElementById('btn-upload').click();");
  run_until(*app, [&] {
    return fakes_.s3->calls().size() == 2 && app->window("upload-settings") == nullptr;
  });
  Paths uploaded;
  for (const auto& call : fakes_.s3->calls()) uploaded.push_back(call.path);
  EXPECT_EQ(uploaded, paths);
  for (const auto& call : fakes_.api->presign_calls()) {
    EXPECT_EQ(call.request.download_limit_count, 3u);
  }
}

// A close request on the dialog ends the run as cancelled: nothing uploaded.
TEST_F(UploadDialogTest, ClosingTheDialogUploadsNothing) {
  const Paths paths = {file("a.txt")};
  runtime::JoinHandle<void> run;
  auto app = make_app([&](host::App& app) -> std::expected<void, host::SetupError> {
    run = runtime::spawn(
        [&app, paths, services = services_] { return run_upload_dialog(app, paths, services); });
    return {};
  });
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return app->window("upload-settings") != nullptr; });
  std::ignore = app->window("upload-settings")->close();
  run_until(*app, [&] { return run.finished(); });
  EXPECT_EQ(app->window("upload-settings"), nullptr);
  EXPECT_TRUE(fakes_.s3->calls().empty());
}

}  // namespace
}  // namespace pelmora_desktop::testing
