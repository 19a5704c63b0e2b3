#pragma once
// A client of the demo's service over https, as libcurl makes requests (HTTP/2 where the server
// offers it) with the trust of the with-standins run: for tests that check what the service holds
// or serves. Header-only, so that only tests that link libcurl include it. Test threads.

#include <curl/curl.h>

#include <cctype>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelmora_desktop::test_support {

struct DemoAnswer {
  long status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

namespace demo_client_detail {

inline size_t append_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

inline size_t add_header(char* data, size_t size, size_t count, void* target) {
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

}  // namespace demo_client_detail

// One request; a transport failure fails the test and answers status 0.
inline DemoAnswer demo_call(const std::string& method, const std::string& url,
                            const std::vector<std::string>& headers = {},
                            const std::string& body = {}) {
  DemoAnswer answer;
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
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, demo_client_detail::append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, demo_client_detail::add_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &answer.headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a deadline, not a measurement
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  EXPECT_EQ(code, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(code);
  return answer;
}

// Signs in as the sign-in page's button does: a new session's cookie header and the token its
// sign-in client answers.
inline std::pair<std::string, std::string> demo_sign_in() {
  DemoAnswer signed_in = demo_call("POST", "https://pelmora.test/session");
  EXPECT_EQ(signed_in.status, 204);
  const std::string set_cookie = signed_in.headers["set-cookie"];
  const std::string cookie = "Cookie: " + set_cookie.substr(0, set_cookie.find(';'));
  DemoAnswer token = demo_call("GET", "https://pelmora.test/oauth/token", {cookie});
  return {cookie, nlohmann::json::parse(token.body, nullptr, false).value("access_token", "")};
}

}  // namespace pelmora_desktop::test_support
