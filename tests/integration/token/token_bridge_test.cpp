// The sign-in token hand-over in a real window "main": the program's own provider and source
// run the extraction script in stand-in pages of the web application on the service's two web
// domains (served over verified https), read the bridge cookies through the web view's cookie
// store, leave none behind, take none that another host planted and never let the token reach
// the profile's cookie file.
#include <gtest/gtest.h>

#include <pelmora/build_settings.h>

#include <string>
#include <vector>

#include "config/app_configuration.h"
#include "src/host/paths.h"
#include "tests/integration/token/token_bridge_fixture.h"

namespace pelmora_desktop::testing {
namespace {

constexpr std::string_view kStoreToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzdG9yZSJ9.c2ln-_A";
constexpr std::string_view kSdkToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJzZGsifQ.c2ln-_B";
constexpr std::string_view kStoredToken = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJlbnRyeSJ9.c2ln-_C";

struct PageCase {
  std::string path;
  std::string setup;     // script of web_app_page
  std::string expected;  // describe() of the extraction's result
};

class TokenBridgeCases : public TokenBridgeTest {
 protected:
  // Serves the cases' pages (over `base`) on the primary domain, visits each in turn and checks
  // its result and that no bridge cookie outlives the extraction.
  void expect_cases(const std::vector<PageCase>& cases, WebAppPages base = {}) {
    std::vector<Visit> visits;
    for (const auto& c : cases) {
      base.pages[c.path] = c.setup;
      visits.push_back({.origin = primary_origin(), .path = c.path});
    }
    serve(build_settings::first_web_domain, base);
    if (HasFatalFailure()) return;
    const auto outcomes = run_scenario(std::move(visits));
    ASSERT_EQ(outcomes.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].path);
      EXPECT_EQ(describe(outcomes[i]), cases[i].expected);
      EXPECT_EQ(outcomes[i].bridge_cookies_left, std::vector<std::string>{});
    }
  }
};

// The SDK imitation's answers: a token, none, and rejections with and without an error code.
WebAppPages with_sdk_answers() {
  WebAppPages pages;
  pages.sdk_answers = {
      {"token", fmt::format(R"({{"access_token":"{}"}})", kSdkToken)},
      {"empty", "{}"},
      {"login_required", R"({"reject":{"error":"login_required","message":"Login required"}})"},
      {"consent_required",
       R"({"reject":{"error":"consent_required","message":"Consent required"}})"},
      {"message_only", R"({"reject":{"message":"Timeout"}})"},
      {"nothing", R"({"reject":{}})"},
  };
  return pages;
}

TEST_F(TokenBridgeCases, StoreAndSdkOfTheRunningApplication) {
  const std::string bridge_failed = "Other: token extraction bridge failed: ";
  expect_cases(
      {
          {"/app/store",
           fmt::format("mount({{ $store: {{ state: {{ token: '{}' }} }} }});", kStoreToken),
           "token " + std::string(kStoreToken)},
          {"/app/store-before-sdk",
           fmt::format("mount({{ $store: {{ state: {{ token: '{}' }} }},"
                       " $auth0: sdkAnsweredBy('/oauth/nothing') }});",
                       kStoreToken),
           "token " + std::string(kStoreToken)},
          {"/app/sdk-token", "mount({ $auth0: sdkAnsweredBy('/oauth/token') });",
           "token " + std::string(kSdkToken)},
          {"/app/sdk-after-empty-store",
           "mount({ $store: { state: { token: '' } }, $auth0: sdkAnsweredBy('/oauth/token') });",
           "token " + std::string(kSdkToken)},
          {"/app/sdk-empty", "mount({ $auth0: sdkAnsweredBy('/oauth/empty') });",
           "NotAuthenticated"},
          {"/app/sdk-login-required", "mount({ $auth0: sdkAnsweredBy('/oauth/login_required') });",
           "NotAuthenticated"},
          {"/app/sdk-consent-required",
           "mount({ $auth0: sdkAnsweredBy('/oauth/consent_required') });",
           bridge_failed + "sdk_error_consent_required"},
          {"/app/sdk-message-only", "mount({ $auth0: sdkAnsweredBy('/oauth/message_only') });",
           bridge_failed + "sdk_error_Timeout"},
          {"/app/sdk-nothing", "mount({ $auth0: sdkAnsweredBy('/oauth/nothing') });",
           bridge_failed + "sdk_error_unknown"},
      },
      with_sdk_answers());
}

TEST_F(TokenBridgeCases, StoredSdkEntry) {
  const std::string stored_entry = fmt::format(
      "localStorage.setItem(sdkKey, JSON.stringify({{ body: {{ access_token: '{}',"
      " token_type: 'Bearer' }}, expiresAt: 1893456000 }}));",
      kStoredToken);
  expect_cases({
      {"/app/entry", stored_entry, "token " + std::string(kStoredToken)},
      {"/app/entry-behind-a-signed-out-store",
       "mount({ $store: { state: { token: null } } });" + stored_entry,
       "token " + std::string(kStoredToken)},
      {"/app/no-entry", "localStorage.setItem('theme', 'dark');", "NotAuthenticated"},
      {"/app/entry-unparsable", "localStorage.setItem(sdkKey, '{\"body\": {\"access_token\": ');",
       "Other: token extraction bridge failed: parse_failed"},
      {"/app/entry-without-access-token",
       "localStorage.setItem(sdkKey, JSON.stringify({ body: { id_token: 'id' } }));",
       "NotAuthenticated"},
  });
}

// The page's script writes the cookies on the second domain; they are read from its root.
TEST_F(TokenBridgeTest, SecondDomainIsReadAtItsOwnRoot) {
  WebAppPages pages;
  pages.pages["/app/store"] =
      fmt::format("mount({{ $store: {{ state: {{ token: '{}' }} }} }});", kStoreToken);
  serve(build_settings::first_web_domain, {});
  serve(build_settings::second_web_domain, pages);
  if (HasFatalFailure()) return;

  const auto outcomes = run_scenario(
      {{.origin = domain_origin(build_settings::second_web_domain), .path = "/app/store"}});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(describe(outcomes[0]), "token " + std::string(kStoreToken));
  EXPECT_EQ(outcomes[0].bridge_cookies_left, std::vector<std::string>{});
}

// Closing window "main" only hides it; its web application keeps answering.
TEST_F(TokenBridgeTest, HiddenMainWindowStillHandsOverTheToken) {
  WebAppPages pages = with_sdk_answers();
  pages.pages["/app/sdk-token"] = "mount({ $auth0: sdkAnsweredBy('/oauth/token') });";
  serve(build_settings::first_web_domain, pages);
  if (HasFatalFailure()) return;

  const auto outcomes = run_scenario(
      {{.origin = primary_origin(), .path = "/app/sdk-token", .window = MainWindowState::Hidden}});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(describe(outcomes[0]), "token " + std::string(kSdkToken));
  EXPECT_EQ(outcomes[0].bridge_cookies_left, std::vector<std::string>{});
}

// A page on a sign-in host: its script writes the token there, the reads look at the web origin
// and never find it; the token cookie on the sign-in host is still cleared at the end.
TEST_F(TokenBridgeTest, PageOnAnotherHostTimesOutAndIsCleared) {
  const std::string sign_in_domain = "auth." + std::string(build_settings::first_web_domain);
  WebAppPages pages;
  pages.pages["/app/store"] =
      fmt::format("mount({{ $store: {{ state: {{ token: '{}' }} }} }});", kStoreToken);
  serve(build_settings::first_web_domain, {});
  serve(sign_in_domain, pages);
  if (HasFatalFailure()) return;

  const auto outcomes = run_scenario({{.origin = domain_origin(sign_in_domain),
                                       .path = "/app/store",
                                       .watch_bridge_cookies = true}});
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(describe(outcomes[0]), "Other: timed out waiting for cookie token bridge");
  EXPECT_EQ(outcomes[0].bridge_cookies_seen,
            std::vector<std::string>{"__pmtoken=" + std::string(kStoreToken)});
  EXPECT_EQ(outcomes[0].bridge_cookies_left, std::vector<std::string>{});
}

// A page on a sibling host of the service sets both bridge cookies for the whole domain, to last
// an hour. The service's own pages then hand over their own answer; the planted cookies are
// ignored, and deleted, which the page-side clear could never do.
TEST_F(TokenBridgeTest, DomainCookiesOfASiblingHostAreIgnoredAndDeleted) {
  const std::string domain(build_settings::first_web_domain);
  const std::string sibling = "storage." + domain;
  WebAppPages planting;
  planting.pages["/app/plant"] = fmt::format(
      "document.cookie = '__pmtoken=planted-token; domain={0}; path=/; max-age=3600';"
      "document.cookie = '__pmtoken_error=script_error; domain={0}; path=/; max-age=3600';",
      domain);
  WebAppPages service;
  service.pages["/app/store"] =
      fmt::format("mount({{ $store: {{ state: {{ token: '{}' }} }} }});", kStoreToken);
  service.pages["/app/signed-out"] = "localStorage.setItem('theme', 'dark');";
  serve(domain, service);
  serve(sibling, planting);
  if (HasFatalFailure()) return;

  const Visit plant{
      .origin = domain_origin(sibling), .path = "/app/plant", .extraction = Extraction::None};
  const auto outcomes = run_scenario({plant,
                                      {.origin = primary_origin(), .path = "/app/store"},
                                      plant,
                                      {.origin = primary_origin(), .path = "/app/signed-out"}});
  ASSERT_EQ(outcomes.size(), 4u);
  const std::vector<std::string> planted = {"__pmtoken=planted-token",
                                            "__pmtoken_error=script_error"};
  EXPECT_EQ(outcomes[0].bridge_cookies_seen, planted) << "the sibling page planted nothing";
  EXPECT_EQ(outcomes[2].bridge_cookies_seen, planted) << "the sibling page planted nothing";
  EXPECT_EQ(describe(outcomes[1]), "token " + std::string(kStoreToken));
  EXPECT_EQ(describe(outcomes[3]), "NotAuthenticated");
  EXPECT_EQ(outcomes[1].bridge_cookies_left, std::vector<std::string>{});
  EXPECT_EQ(outcomes[3].bridge_cookies_left, std::vector<std::string>{});
}

// The profile's cookie file, where the web views keep every cookie that has a lifetime.
std::string cookie_file_bytes() {
  const host::XdgPaths paths(app_context::build_app_configuration().app_identifier);
  return cookie_store_bytes(paths.web_view_data_dir().value());
}

// The bridge cookies are session cookies: the token is in the store while the extraction reads
// it, but never in the cookie file, where the page's own lasting cookie is.
TEST_F(TokenBridgeTest, TokenNeverReachesTheCookieFile) {
  WebAppPages pages;
  pages.pages["/app/store"] = fmt::format(
      "document.cookie = 'theme=kept-on-disk-4f1c; path=/; max-age=600';"
      "mount({{ $store: {{ state: {{ token: '{}' }} }} }});",
      kStoreToken);
  serve(build_settings::first_web_domain, pages);
  if (HasFatalFailure()) return;

  // The cookie lives only while one extraction reads it, and a watch that polls beside it can
  // miss it on a loaded machine: the visit is made three times and has to be seen at least once.
  const Visit store{.origin = primary_origin(), .path = "/app/store", .watch_bridge_cookies = true};
  const auto outcomes = run_scenario({store, store, store});
  ASSERT_EQ(outcomes.size(), 3u);
  const std::vector<std::string> token_cookie = {"__pmtoken=" + std::string(kStoreToken)};
  bool seen = false;
  for (const auto& outcome : outcomes) {
    EXPECT_EQ(describe(outcome), "token " + std::string(kStoreToken));
    if (!outcome.bridge_cookies_seen.empty()) {
      seen = true;
      EXPECT_EQ(outcome.bridge_cookies_seen, token_cookie);
    }
    EXPECT_EQ(outcome.bridge_cookies_on_disk, std::vector<std::string>{});
  }
  EXPECT_TRUE(seen) << "the watch never saw the bridge cookie in the store";
  const std::string file = cookie_file_bytes();
  EXPECT_NE(file.find("kept-on-disk-4f1c"), std::string::npos) << "the cookie file was not written";
  EXPECT_EQ(file.find(kStoreToken), std::string::npos);
}

}  // namespace
}  // namespace pelmora_desktop::testing
