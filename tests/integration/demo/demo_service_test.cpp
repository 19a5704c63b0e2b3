// The demo's service as a client sees it over https: sign-in and the token of the page's sign-in
// client, the API's refusals and CORS, and one upload from presign to the share page.
#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/demo_service/demo_service.h"

namespace pelmora_desktop::test_support {
namespace {

using nlohmann::json;

struct Answer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

size_t add_header(char* data, size_t size, size_t count, void* target) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r\n ") + 1);
    (*static_cast<std::map<std::string, std::string>*>(target))[name] = value;
  }
  return size * count;
}

// One request as libcurl makes it (HTTP/2 where the server offers it), with the run's trust.
Answer call(const std::string& method, const std::string& url,
            const std::vector<std::string>& headers = {}, const std::string& body = {}) {
  Answer answer;
  CURL* curl = curl_easy_init();
  curl_slist* list = nullptr;
  for (const auto& header : headers) list = curl_slist_append(list, header.c_str());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (method == "POST" || method == "PUT") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, add_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a deadline, not a measurement
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  EXPECT_EQ(code, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(code);
  return answer;
}

class DemoServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = DemoService::start("aBcDeFgHiJkLmNoP");
    ASSERT_TRUE(started.has_value()) << started.error().message;
    service = std::move(*started);
  }

  // Signs in as the page's button does; the session cookie and the sign-in client's token.
  std::pair<std::string, std::string> sign_in() {
    Answer signed_in = call("POST", "https://pelmora.test/session");
    EXPECT_EQ(signed_in.status, 204);
    const std::string set_cookie = signed_in.headers["set-cookie"];
    const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
    Answer token = call("GET", "https://pelmora.test/oauth/token", {cookie});
    return {cookie, json::parse(token.body).value("access_token", "")};
  }

  std::vector<std::string> program_headers(const std::string& token) {
    return {"Authorization: Bearer " + token, "X-App-Platform: windows",
            "Content-Type: application/json"};
  }

  std::unique_ptr<DemoService> service;
};

TEST_F(DemoServiceTest, TheStartAndTheSignInClientFollowTheSession) {
  EXPECT_EQ(call("GET", "https://pelmora.test/").headers["location"], "/login");
  EXPECT_EQ(call("GET", "https://pelmora.test/dashboard").headers["location"], "/login");
  EXPECT_EQ(json::parse(call("GET", "https://pelmora.test/oauth/token").body)["reject"]["error"],
            "login_required");

  auto [cookie, token] = sign_in();
  EXPECT_FALSE(token.empty());
  EXPECT_EQ(call("GET", "https://pelmora.test/", {cookie}).headers["location"], "/dashboard");
  EXPECT_EQ(call("GET", "https://pelmora.test/dashboard", {cookie}).status, 200);

  service->sign_out_everyone();
  EXPECT_EQ(call("GET", "https://pelmora.test/", {cookie}).headers["location"], "/login");
  EXPECT_EQ(
      call("GET", "https://api.pelmora.test/files", {"Authorization: Bearer " + token}).status,
      401);
}

TEST_F(DemoServiceTest, ThePreflightAdmitsOnlyTheWebOriginWithThePlatformHeader) {
  Answer admitted = call("OPTIONS", "https://api.pelmora.test/files",
                         {"Origin: https://pelmora.test", "Access-Control-Request-Method: GET",
                          "Access-Control-Request-Headers: authorization,x-app-platform"});
  EXPECT_EQ(admitted.status, 204);
  EXPECT_EQ(admitted.headers["access-control-allow-origin"], "https://pelmora.test");
  for (const char* name : {"X-App-Platform", "Authorization", "Content-Type"}) {
    EXPECT_THAT(admitted.headers["access-control-allow-headers"], ::testing::HasSubstr(name));
  }
  EXPECT_THAT(admitted.headers["access-control-allow-methods"], ::testing::HasSubstr("PUT"));

  Answer other = call("OPTIONS", "https://api.pelmora.test/files",
                      {"Origin: https://elsewhere.test", "Access-Control-Request-Method: GET"});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.headers.count("access-control-allow-origin"), 0u);
}

TEST_F(DemoServiceTest, AnUploadReachesTheFileListAndItsSharePage) {
  auto [cookie, token] = sign_in();
  const std::string presign = R"({"file_name":"報告.txt","is_guest":false,"is_encrypt":false,)"
                              R"("download_limit_count":3,"password":"","folder_uid":""})";
  // The API refuses what the real one would: another token, a missing platform header.
  EXPECT_EQ(call("POST", "https://api.pelmora.test/upload/v1/presigned", program_headers("other"),
                 presign)
                .status,
            401);
  EXPECT_EQ(call("POST", "https://api.pelmora.test/upload/v1/presigned",
                 {"Authorization: Bearer " + token, "Content-Type: application/json"}, presign)
                .status,
            400);

  Answer presigned =
      call("POST", "https://api.pelmora.test/upload/v1/presigned", program_headers(token), presign);
  ASSERT_EQ(presigned.status, 200);
  const json answer = json::parse(presigned.body);
  const std::string url = answer["presigned_url"];
  ASSERT_THAT(url, ::testing::StartsWith("https://storage.pelmora.test/o/"));
  EXPECT_EQ(answer["file_name"], "報告.txt");
  const std::string share = answer["share_url"];
  ASSERT_THAT(share, ::testing::StartsWith("https://pelmora.test/s/"));

  // Not yet stored: no share page, and storage takes only the URL it handed out.
  EXPECT_EQ(call("GET", share).status, 404);
  EXPECT_THAT(call("GET", share).body, ::testing::HasSubstr("このリンクは見つかりません。"));
  EXPECT_EQ(call("PUT", url.substr(0, url.find('?')) + "?signature=forged", {}, "hello").status,
            403);
  EXPECT_EQ(call("PUT", url, {"Content-Type: text/plain"}, "hello").status, 200);
  EXPECT_EQ(call("PUT", "https://api.pelmora.test/file?update_type=uploaded",
                 program_headers(token), R"({"file_name":"報告.txt"})")
                .status,
            200);

  Answer listed = call("GET", "https://api.pelmora.test/files", {"Authorization: Bearer " + token});
  ASSERT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers["access-control-allow-origin"], "https://pelmora.test");
  const json files = json::parse(listed.body);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "報告.txt");
  EXPECT_EQ(files[0]["size"], 5);
  EXPECT_EQ(files[0]["share_url"], share);

  Answer page = call("GET", share);
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, ::testing::HasSubstr("報告.txt"));
  Answer download = call("GET", answer["direct_url"].get<std::string>());
  EXPECT_EQ(download.body, "hello");
  EXPECT_THAT(download.headers["content-disposition"], ::testing::StartsWith("attachment;"));

  service->fail_storage_with(500);
  EXPECT_EQ(call("PUT", url, {}, "again").status, 500);
}

TEST_F(DemoServiceTest, NamesThatCouldEndAScriptStayInsideItsData) {
  auto [cookie, token] = sign_in();
  const std::string name = "</script><script>alert(1)</script>";
  Answer presigned = call("POST", "https://api.pelmora.test/upload/v1/presigned",
                          program_headers(token), json{{"file_name", name}}.dump());
  const json answer = json::parse(presigned.body);
  ASSERT_EQ(call("PUT", answer["presigned_url"].get<std::string>(), {}, "x").status, 200);
  Answer page = call("GET", answer["share_url"].get<std::string>());
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find("</script><script>alert"), std::string::npos);
}

}  // namespace
}  // namespace pelmora_desktop::test_support
