// The upload services the setup hook bundles reach the API on the trimmed base URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/startup.h"
#include "tests/support/fake_app.h"
#include "tests/support/upload_service/upload_service.h"
#include "tests/support/wait.h"

namespace pelmora_desktop {
namespace {

using testing::FakeApp;
using testing::run_task;

// The presign request must land on the API's own path whatever trails the configured origin.
TEST(BuildUploadServices, ThePresignPathIsTheSameWithOrWithoutTrailingSlashes) {
  auto standin = test_support::UploadServiceStandIn::start();
  ASSERT_NE(standin, nullptr);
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
    auto answer = run_task([api, request] { return api->presign("token-1", request); });
    ASSERT_TRUE(answer.has_value());
    ASSERT_FALSE(answer->has_value());
    EXPECT_EQ(answer->error().kind, upload::UploadError::Kind::Unauthorized);
  }
  const auto requests = standin->requests();
  ASSERT_EQ(requests.size(), origins.size());
  for (const auto& request : requests) EXPECT_EQ(request.target, "/upload/v1/presigned");
}

}  // namespace
}  // namespace pelmora_desktop
