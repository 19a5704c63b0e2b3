// The setup hook on a fake host: window "main" carries the download handler, and the upload
// services are bundled, registered and reach the API on the trimmed base URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/startup.h"
#include "tests/support/fake_app.h"
#include "tests/support/upload_service/upload_service.h"
#include "tests/support/upload_service/wait_for_task.h"

namespace pelmora_desktop {
namespace {

using testing::FakeApp;

// Uses the handler found on the window that setup_app built, so it checks the wiring and not just
// the handler function.
TEST(SetupApp, WindowMainNotifiesFinishedDownloadsThroughItsHandler) {
  FakeApp app;
  ASSERT_TRUE(setup_app(app).has_value());
  auto main = app.fake_window("main");
  ASSERT_NE(main, nullptr);
  const auto& handler = main->settings().download_handler;
  ASSERT_TRUE(handler);
  EXPECT_TRUE(handler(main->web_view(),
                      host::DownloadRequested{"https://pelmora.test/f/1", "/dl/report.bin"}));
  // The end reports no path, so "report.bin" can only come from the request above; both calls must
  // therefore share the same remembered names.
  EXPECT_TRUE(handler(main->web_view(),
                      host::DownloadFinished{"https://pelmora.test/f/1", std::nullopt, true}));
  const auto shown = app.fake_notifications().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "ダウンロード完了");
  EXPECT_EQ(shown[0].body, "report.bin のダウンロードが完了しました");
}

TEST(SetupApp, RegistersTheFourServicesWithTheDesktopNotifier) {
  FakeApp app;
  ASSERT_TRUE(setup_app(app).has_value());
  // Looked up by type in the application state, which is where setup_app has to leave the bundle.
  auto services = app.state().get<upload::UploadServices>();
  ASSERT_NE(services, nullptr);
  EXPECT_NE(services->token_provider, nullptr);
  EXPECT_NE(services->upload_api, nullptr);
  EXPECT_NE(services->s3_uploader, nullptr);
  ASSERT_NE(services->notifier, nullptr);
  // The text appearing in this app's fake shows that the registered notifier is bound to the same
  // app.
  services->notifier->upload_completed("a.txt", "https://share.pelmora.test/1");
  const auto shown = app.fake_notifications().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].body, "a.txt のアップロードが完了しました");
}

TEST(SetupApp, AFailedWindowBuildStopsBeforeTheServices) {
  FakeApp app;
  // Takes the label "main" beforehand, so the window that setup_app tries to build is a duplicate
  // and fails. The missing services below show that they are registered only after the window
  // succeeds.
  ASSERT_TRUE(app.create_window({.label = "main"}).has_value());
  EXPECT_FALSE(setup_app(app).has_value());
  EXPECT_EQ(app.state().get<upload::UploadServices>(), nullptr);
}

// The presign request must land on the API's own path whatever trails the configured origin.
TEST(BuildUploadServices, ThePresignPathIsTheSameWithOrWithoutTrailingSlashes) {
  auto standin = test_support::UploadServiceStandIn::start();
  ASSERT_NE(standin, nullptr);
  // A 401 is enough: it comes back as Unauthorized without a presign body to make up, and the path
  // is recorded all the same.
  standin->answer("POST", "/upload/v1/presigned", test_support::reply(401));
  const std::string base = standin->base_url();
  const std::vector<std::string> origins = {base, base + "/", base + "///", " \t" + base + "/ \n",
                                            base + "/\u3000"};
  FakeApp app;
  for (const auto& origin : origins) {
    SCOPED_TRACE(origin);
    auto services = build_upload_services(app, origin);
    ASSERT_TRUE(services.has_value()) << services.error().message;
    auto api = (*services)->upload_api;
    upload::PresignRequest request;
    request.file_name = "a.txt";
    auto answer =
        test_support::run_task([api, request] { return api->presign("token-1", request); });
    // The outer value belongs to run_task, the inner one is the result of presign, which has to be
    // an error here.
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().kind, upload::UploadError::Kind::Unauthorized);
  }
  const auto requests = standin->requests();
  // One request for each origin, so the 401 did not lead to a repeat.
  ASSERT_EQ(requests.size(), origins.size());
  for (const auto& request : requests) EXPECT_EQ(request.target, "/upload/v1/presigned");
}

}  // namespace
}  // namespace pelmora_desktop
