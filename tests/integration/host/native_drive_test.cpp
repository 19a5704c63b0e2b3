// The start page's native drive browser in a real window "main" on the embedded page, over the
// real bridge and command handler: told "macos" by the platform script, the page asks for the
// sign-in state, hears the host's refresh event, and shows this platform's refusal of a sign-in
// without polling; told "windows", the same page calls no command and goes to the web origin.
#include <gtest/gtest.h>

#include <pelmora/build_settings.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "src/base/url/percent_decoding.h"
#include "src/injected_scripts.h"
#include "src/native_drive.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/standin/standin.h"

namespace pelmora_desktop::testing {
namespace {

using namespace std::chrono_literals;

class NativeDriveTest : public HostTest {
 protected:
  // The product's page table, permission tables and command handler; window "main" on the start
  // page with the platform script for `platform` as its only injected script. Every program
  // command is recorded (main thread) before the handler answers it.
  std::unique_ptr<host::App> make_app(std::string_view platform) {
    auto context = app_context::create_context(app_context::embedded_asset_table());
    host::AppBuilder builder;
    auto settings = main_on_start_page();
    settings.initialization_scripts = {
        fill_platform_init_script(platform, build_settings::web_origin)};
    builder.setup(opening_window(window_, std::move(settings)))
        .command_handler([this](host::Invocation& invocation) {
          commands_.push_back(invocation.command);
          return invoke_handler(invocation);
        });
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), std::move(context));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  // The last text of the element `id` that the page reported through its fragment; asks the page
  // for it again on each call.
  std::string page_text(std::string_view id) {
    std::string text;
    const std::string url = window_->web_view().url().value_or("");
    if (auto hash = url.find('#'); hash != std::string::npos) {
      text = base::percent_decode(url.substr(hash + 1));
    }
    (void)window_->web_view().evaluate_script(
        "var e = document.getElementById('" + std::string(id) +
        "'); location.hash = encodeURIComponent(e ? e.textContent : '');");
    return text;
  }

  std::size_t count(std::string_view command) const {
    return static_cast<std::size_t>(std::count(commands_.begin(), commands_.end(), command));
  }

  std::shared_ptr<host::Window> window_;
  std::vector<std::string> commands_;
};

TEST_F(NativeDriveTest, OnMacOsThePageChecksTheSignInAndShowsTheRefusedSignIn) {
  auto app = make_app("macos");
  ASSERT_NE(app, nullptr);
  enum class Step { SignedOut, Refreshed, SignInRefused, Done };
  Step step = Step::SignedOut;
  std::string status;
  std::chrono::steady_clock::time_point refused_at;
  std::size_t checks_when_refused = 0;
  run_until(*app, [&] {
    if (!window_) return false;
    status = page_text("nd-login-status");
    switch (step) {
      case Step::SignedOut:
        if (status != "ログインして Pelmora を開始してください。") return false;
        // Heard only when the page's subscription holds in window "main".
        app->events().emit_to("main", "native-refresh", nullptr);
        step = Step::Refreshed;
        return false;
      case Step::Refreshed:
        if (status != "まだログインが完了していません。認証後、もう一度確認してください。") {
          return false;
        }
        (void)window_->web_view().evaluate_script(
            "document.getElementById('nd-login-button').click();");
        step = Step::SignInRefused;
        return false;
      case Step::SignInRefused:
        if (status != macos_only_message) return false;
        refused_at = std::chrono::steady_clock::now();
        checks_when_refused = count("native_auth_status");
        step = Step::Done;
        return false;
      case Step::Done:
        // A poll would have run a check by now.
        return std::chrono::steady_clock::now() - refused_at > 4s;
    }
    return false;
  });
  EXPECT_EQ(step, Step::Done) << "status: " << status;
  EXPECT_EQ(checks_when_refused, 2u);
  EXPECT_EQ(commands_,
            (std::vector<std::string>{"native_auth_status", "native_auth_status", "native_login"}));
}

TEST_F(NativeDriveTest, OnWindowsTheSamePageCallsNoCommand) {
  const std::string origin(build_settings::web_origin);
  auto web = test_support::standin::StandinServer::start(
      origin.substr(std::string_view("https://").size()), [](httplib::Server& server) {
        server.Get("/", [](const httplib::Request&, httplib::Response& res) {
          res.set_content("<!doctype html><title>web</title>", "text/html");
        });
      });
  ASSERT_TRUE(web.has_value()) << web.error().message;
  auto app = make_app("windows");
  ASSERT_NE(app, nullptr);
  std::string url;
  run_until(*app, [&] {
    url = window_ ? window_->web_view().url().value_or("") : "";
    return url.starts_with(origin);
  });
  EXPECT_EQ(url, origin + "/");
  EXPECT_EQ(commands_, std::vector<std::string>{});
}

}  // namespace
}  // namespace pelmora_desktop::testing
