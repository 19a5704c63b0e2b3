// The demo's service as a client sees it over https: sign-in and the token of the page's sign-in
// client, the API's refusals and CORS, and one upload from presign to the share page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/demo_service/demo_client.h"
#include "tests/support/demo_service/demo_service.h"

namespace pelmora_desktop::test_support {
namespace {

using nlohmann::json;

// gtest builds a new fixture for each test, so every test signs in to a service of its own and
// sees no session or file of another.
class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DemoService::start("aBcDeFgHiJkLmNoP");
    // A fatal failure here keeps gtest from running the test body, so the tests may use the
    // service pointer without a check.
    ASSERT_TRUE(started.has_value()) << started.error().message;
    service = std::move(*started);
  }

  // The API answers 401 for a token it does not know and 400 without the platform header, so a
  // call meant to succeed takes both from here.
  std::vector<std::string> program_headers(const std::string& token) {
    return {"Authorization: Bearer " + token, "X-App-Platform: windows",
            "Content-Type: application/json"};
  }

  std::unique_ptr<DemoService> service;
};

TEST_F(DemoServiceTest, TheStartAndTheSignInClientFollowTheSession) {
  EXPECT_EQ(demo_call("GET", "https://pelmora.test/").headers["location"], "/login");
  EXPECT_EQ(demo_call("GET", "https://pelmora.test/dashboard").headers["location"], "/login");
  EXPECT_EQ(
      json::parse(demo_call("GET", "https://pelmora.test/oauth/token").body)["reject"]["error"],
      "login_required");

  // The cookie is a whole header line, passed as it stands; the token is bare and needs
  // "Authorization: Bearer " before it.
  auto [cookie, token] = demo_sign_in();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(demo_call("GET", "https://pelmora.test/", {cookie}).headers["location"], "/dashboard");
  EXPECT_EQ(demo_call("GET", "https://pelmora.test/dashboard", {cookie}).status, 200);

  // The client still holds its cookie and token; the calls below send both again to show that the
  // service no longer takes them.
  service->sign_out_everyone();
  EXPECT_EQ(demo_call("GET", "https://pelmora.test/", {cookie}).headers["location"], "/login");
  EXPECT_EQ(
      demo_call("GET", "https://api.pelmora.test/files", {"Authorization: Bearer " + token}).status,
      401);
}

TEST_F(DemoServiceTest, ThePreflightAdmitsOnlyTheWebOriginWithThePlatformHeader) {
  // A browser sends a preflight without credentials, so this one carries no token and must still
  // be admitted.
  DemoAnswer admitted =
      demo_call("OPTIONS", "https://api.pelmora.test/files",
                {"Origin: https://pelmora.test", "Access-Control-Request-Method: GET",
                 "Access-Control-Request-Headers: authorization,x-app-platform"});
  EXPECT_EQ(admitted.status, 204);
  EXPECT_EQ(admitted.headers["access-control-allow-origin"], "https://pelmora.test");
  // HasSubstr minds case: the answer has to spell the names as here, although the request asked in
  // lower case.
  for (const char* name : {"X-App-Platform", "Authorization", "Content-Type"}) {
    EXPECT_THAT(admitted.headers["access-control-allow-headers"], ::testing::HasSubstr(name));
  }
  EXPECT_THAT(admitted.headers["access-control-allow-methods"], ::testing::HasSubstr("PUT"));

  DemoAnswer other =
      demo_call("OPTIONS", "https://api.pelmora.test/files",
                {"Origin: https://elsewhere.test", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(other.status, 403);
  // Counting tells a missing header from an empty one; without the header a browser keeps the
  // answer from the page.
  EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(DemoServiceTest, AnUploadReachesTheFileListAndItsSharePage) {
  auto [cookie, token] = demo_sign_in();
  const std::string presign = R"({"file_name":"報告.txt","is_guest":false,"is_encrypt":false,)"
                              R"("download_limit_count":3,"password":"","folder_uid":""})";
  // The API refuses what the real one would: another token, a missing platform header.
  EXPECT_EQ(demo_call("POST", "https://api.pelmora.test/upload/v1/presigned",
                      program_headers("other"), presign)
                .status,
            401);
  // Only the platform header is missing here, as only the token was wrong above, so each status
  // has a single possible cause.
  EXPECT_EQ(demo_call("POST", "https://api.pelmora.test/upload/v1/presigned",
                      {"Authorization: Bearer " + token, "Content-Type: application/json"}, presign)
                .status,
            400);

  DemoAnswer presigned = demo_call("POST", "https://api.pelmora.test/upload/v1/presigned",
                                   program_headers(token), presign);
  ASSERT_EQ(presigned.status, 200);
  const json answer = json::parse(presigned.body);
  const std::string url = answer["presigned_url"];
  ASSERT_THAT(url, ::testing::StartsWith("https://storage.pelmora.test/o/"));
  EXPECT_EQ(answer["file_name"], "報告.txt");
  const std::string share = answer["share_url"];
  ASSERT_THAT(share, ::testing::StartsWith("https://pelmora.test/s/"));

  // Not yet stored: no share page, and storage takes only the URL it handed out.
  EXPECT_EQ(demo_call("GET", share).status, 404);
  EXPECT_THAT(demo_call("GET", share).body, ::testing::HasSubstr("このリンクは見つかりません。"));
  // The object's path stays and only the query is replaced, so the 403 is down to the signature.
  EXPECT_EQ(
      demo_call("PUT", url.substr(0, url.find('?')) + "?signature=forged", {}, "hello").status,
      403);
  // No token goes along: the presigned URL itself is the permission. The API then hears of the
  // finished upload in a separate call, by file name.
  EXPECT_EQ(demo_call("PUT", url, {"Content-Type: text/plain"}, "hello").status, 200);
  EXPECT_EQ(demo_call("PUT", "https://api.pelmora.test/file?update_type=uploaded",
                      program_headers(token), R"({"file_name":"報告.txt"})")
                .status,
            200);

  DemoAnswer listed =
      demo_call("GET", "https://api.pelmora.test/files", {"Authorization: Bearer " + token});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers["access-control-allow-origin"], "https://pelmora.test");
  const json files = json::parse(listed.body);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "報告.txt");
  // "hello" is 5 bytes, so the size is that of the stored body.
  EXPECT_EQ(files[0]["size"], 5);
  EXPECT_EQ(files[0]["share_url"], share);

  DemoAnswer page = demo_call("GET", share);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, ::testing::HasSubstr("報告.txt"));
  DemoAnswer download = demo_call("GET", answer["direct_url"].get<std::string>());
  EXPECT_EQ(download.body, "hello");
  EXPECT_THAT(download.headers["content-disposition"], ::testing::StartsWith("attachment;"));

  // The same URL took a PUT with 200 above, so the 500 can only come from this setting.
  service->fail_storage_with(500);
  EXPECT_EQ(demo_call("PUT", url, {}, "again").status, 500);
}

// An HTML parser ends a script at the first "</script>", even inside a JavaScript string, so a
// name written unescaped into script data would start a script of its own.
TEST_F(DemoServiceTest, NamesThatCouldEndAScriptStayInsideItsData) {
  auto [cookie, token] = demo_sign_in();
  const std::string name = "</script><script>alert(1)</script>";
  DemoAnswer presigned = demo_call("POST", "https://api.pelmora.test/upload/v1/presigned",
                                   program_headers(token), json{{"file_name", name}}.dump());
  const json answer = json::parse(presigned.body);
  // The share page answers 404 until the bytes are stored, and a 404 page would pass the search
  // below without ever holding the name.
  ASSERT_EQ(demo_call("PUT", answer["presigned_url"].get<std::string>(), {}, "x").status, 200);
  DemoAnswer page = demo_call("GET", answer["share_url"].get<std::string>());
  EXPECT_EQ(page.status, 200);
  // The search runs on into "<script>alert", so the end tags of the page's own scripts do not
  // match.
  EXPECT_EQ(page.body.find("</script><script>alert"), std::string::npos);
}

}  // namespace
}  // namespace pelmora_desktop::test_support
