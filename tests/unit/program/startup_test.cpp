// The setup hook and window "main" as it asks the host for it.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include <pelmora/build_settings.h>

#include "src/injected_scripts.h"
#include "src/startup.h"
#include "tests/support/fake_app.h"
#include "tests/support/log_capture.h"

namespace pelmora_desktop {
namespace {

// Checks the settings of window "main", the setup hook and the run event handler, using a FakeApp
// in place of the host. The settings tests call main_window_settings alone, while the SetupApp
// tests run setup_app and inspect what it leaves behind: the window, the upload services in the
// application state, notifications, menu and drop handling. Standard output is captured around
// setup_app, because the start-up lines are read from there.
TEST(MainWindowSettings, MatchTheMainWindowTable) {
  auto settings = main_window_settings({});
  EXPECT_EQ(settings.label, "main");
  EXPECT_EQ(settings.url.debug_form(), R"(App("index.html"))");
  EXPECT_EQ(settings.url.resolved(), "pelmora-app://localhost/index.html");
  EXPECT_EQ(settings.title, "Pelmora");
  EXPECT_EQ(settings.inner_size.width, 1280);
  EXPECT_EQ(settings.inner_size.height, 800);
  EXPECT_TRUE(settings.resizable);
  EXPECT_TRUE(settings.centered);
  ASSERT_TRUE(settings.user_agent.has_value());
  EXPECT_EQ(settings.user_agent->size(), 116u);
  EXPECT_EQ(*settings.user_agent,
            "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
            "Chrome/120.0.6099.230 Safari/537.36");
}

TEST(MainWindowSettings, InjectTheFilledPlatformScriptThenTheReporter) {
  auto settings = main_window_settings({});
  ASSERT_EQ(settings.initialization_scripts.size(), 2u);
  const std::string& platform = settings.initialization_scripts[0];
  EXPECT_EQ(platform, fill_platform_init_script("windows", build_settings::web_origin));
  // The comparison above has fill_platform_init_script on both sides and would hold even if it
  // filled in nothing, so the placeholders are looked for separately.
  EXPECT_EQ(platform.find("__PLATFORM__"), std::string::npos);
  EXPECT_EQ(platform.find("__WEB_ORIGIN__"), std::string::npos);
  // The quotes are part of the search: the value has to end up inside a script string literal.
  EXPECT_NE(platform.find("'windows'"), std::string::npos);
  EXPECT_NE(platform.find(std::string("'") + std::string(build_settings::web_origin) + "'"),
            std::string::npos);
  EXPECT_EQ(settings.initialization_scripts[1], local_page_error_reporter());
}

TEST(MainWindowSettings, CarryTheDownloadHandlerGiven) {
  bool called = false;
  // The handler refers to the local flag, so it may be called only while this test runs.
  auto settings = main_window_settings([&](host::WebView&, const host::DownloadEvent&) {
    called = true;
    return true;
  });
  ASSERT_TRUE(static_cast<bool>(settings.download_handler));
  testing::FakeApp app;
  testing::FakeWebView web_view(app, "main");
  EXPECT_TRUE(
      settings.download_handler(web_view, host::DownloadFinished{"https://x.test/f", {}, true}));
  EXPECT_TRUE(called);
  // An empty handler has to stay empty and not come back wrapped in something callable, or this
  // test for a handler would be true.
  EXPECT_FALSE(static_cast<bool>(main_window_settings({}).download_handler));
}

// The two start-up lines, without their time stamps.
std::vector<std::string> startup_lines(const std::string& output) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    // A last line without a line break ends at the end of the text. For "a\nb" the second round
    // has end 3, start becomes 4 and the loop stops.
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    // The closing bracket belongs to the search, so lines of nested targets such as
    // "pelmora_desktop::file_drop" are left out. Cutting from the match on drops the time stamp
    // before it.
    if (auto at = line.find("[INFO][pelmora_desktop] "); at != std::string::npos) {
      lines.push_back(line.substr(at));
    }
    start = end + 1;
  }
  return lines;
}

// Window "main" with its download handler and the four upload services on the desktop notifier, or,
// when the window cannot be built, neither.
TEST(SetupApp, BuildsWindowMainThenTheUploadServicesAndLogsEachStep) {
  struct Case {
    const char* name;
    bool main_exists_already;
    bool succeeds;
    std::vector<std::string> lines;
  };
  const std::string first =
      R"([INFO][pelmora_desktop] startup: initial webview url = App("index.html"))";
  const std::string second = "[INFO][pelmora_desktop] startup: main webview window built";
  const Case cases[] = {
      {"fresh", false, true, {first, second}},
      {"label_taken", true, false, {first}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app;
    // With the label taken in advance, building the window fails. The URL line is logged before
    // the attempt, so this case still expects the first line but not the second.
    if (c.main_exists_already) {
      ASSERT_NE(app.open_main_window(), nullptr);
    }
    ::testing::internal::CaptureStdout();
    auto result = setup_app(app);
    // Fetched before the first assertion, because an ASSERT that left the test earlier would leave
    // the capture running.
    const std::string output = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(startup_lines(output), c.lines);
    ASSERT_EQ(result.has_value(), c.succeeds);
    if (!c.succeeds) {
      EXPECT_NE(result.error().message.find("\"main\""), std::string::npos);
      EXPECT_EQ(app.state().get<upload::UploadServices>(), nullptr);
      continue;
    }
    auto main = app.fake_window("main");
    ASSERT_NE(main, nullptr);
    EXPECT_EQ(main->settings().title, "Pelmora");
    EXPECT_EQ(main->settings().initialization_scripts.size(), 2u);

    const auto& handler = main->settings().download_handler;
    ASSERT_TRUE(handler);
    // The finished event below carries no path, so the handler must remember the one from this
    // request under the same URL. That is how "/dl/report.bin" becomes "report.bin" in the
    // notification, although the URL ends in "1".
    EXPECT_TRUE(handler(main->web_view(),
                        host::DownloadRequested{"https://pelmora.test/f/1", "/dl/report.bin"}));
    EXPECT_TRUE(handler(main->web_view(),
                        host::DownloadFinished{"https://pelmora.test/f/1", std::nullopt, true}));

    auto services = app.state().get<upload::UploadServices>();
    ASSERT_NE(services, nullptr);
    EXPECT_NE(services->token_provider, nullptr);
    EXPECT_NE(services->upload_api, nullptr);
    EXPECT_NE(services->s3_uploader, nullptr);
    ASSERT_NE(services->notifier, nullptr);
    // Sent through the stored notifier to show that it is tied to this application's
    // notifications.
    services->notifier->upload_completed("a.txt", "https://share.pelmora.test/1");

    const auto shown = app.fake_notifications().shown();
    // One from the finished download and one from the upload, in that order; the download request
    // shows nothing.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].title, "ダウンロード完了");
    EXPECT_EQ(shown[0].body, "report.bin のダウンロードが完了しました");
    EXPECT_EQ(shown[1].body, "a.txt のアップロードが完了しました");
  }
}

// The tray, the drop handler and the menu are built in this order, and a failed one ends the
// setup with its text before the next is built.
TEST(SetupApp, AFailedStepLeavesTheLaterOnesUnbuilt) {
  const struct {
    const char* name;
    std::function<void(testing::FakeApp&)> arrange;
    std::optional<std::string> error;
    bool drop_handler;
    bool menu;
  } cases[] = {
      {"nothing fails", [](testing::FakeApp&) {}, std::nullopt, true, true},
      {"the tray",
       [](testing::FakeApp& app) {
         app.fake_tray().set_create_error(
             {host::HostError::Code::OperationFailed, "no tray for you"});
       },
       "no tray for you", false, false},
      {"the drop handler",
       [](testing::FakeApp& app) {
         // Removing the window while the tray is being created lets the tray succeed but leaves
         // the next step without a window "main", which places the failure exactly between the
         // two.
         app.fake_tray().set_during_create([&app] { app.remove_window("main"); });
       },
       "main webview window not found", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp app;
    c.arrange(app);
    // Made anew for each case and before setup_app, so it holds only drop records of this
    // application.
    testing::LogCapture drops({"pelmora_desktop::file_drop"});
    ::testing::internal::CaptureStdout();
    auto result = setup_app(app);
    ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(result.has_value(), !c.error);
    if (c.error) {
      EXPECT_EQ(result.error().message, *c.error);
    }
    // The services are in the state only when the whole setup succeeded, so a later step that
    // fails leaves none behind.
    EXPECT_EQ(app.state().get<upload::UploadServices>() != nullptr, !c.error);

    // A drop of a folder only: the drop handler logs it and starts nothing.
    if (auto main = app.fake_window("main")) {
      main->fire(host::WindowEvent(host::WindowEventKind::DragDropped, {"/"}, {1, 2}));
    }
    EXPECT_EQ(!drops.records().empty(), c.drop_handler);
    // The bar and its handler are counted apart, so a menu that is shown but not listened to
    // fails, as does one added twice.
    EXPECT_EQ(app.fake_menus().bars().size(), c.menu ? 1u : 0u);
    EXPECT_EQ(app.fake_menus().handlers_added(), c.menu ? 1 : 0);
  }
}

// ExitRequested is among the kinds sent, so the handler must neither answer it with an exit code
// nor ask for a restart. The checks come after the loop because a trace left by any of the four
// events would still be there.
TEST(OnRunEvent, LeavesTheApplicationAlone) {
  testing::FakeApp app;
  for (auto kind : {host::RunEvent::Kind::Ready, host::RunEvent::Kind::ExitRequested,
                    host::RunEvent::Kind::WindowEvent, host::RunEvent::Kind::Exit}) {
    on_run_event(app, host::RunEvent{.kind = kind});
  }
  EXPECT_TRUE(app.exit_codes().empty());
  EXPECT_FALSE(app.restart_requested());
  EXPECT_EQ(app.run_posted(), 0u);
}

}  // namespace
}  // namespace pelmora_desktop
