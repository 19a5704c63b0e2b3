/*
 * Drives the token extraction against a fake application, from the lookup of window "main" through
 * the scripts sent to its web view to the cookies read and deleted there. The table-driven test
 * runs the whole TokenSource over AppTokenHost and compares both the result and what the web view
 * was asked to do. The last test uses the window object alone, to check how host errors are
 * translated. In both, the window is marked gone only after it has been created and set up.
 */
#include "src/app_token_host.h"

#include <gtest/gtest.h>
#include <pelmora/build_settings.h>

#include "src/token/token_source.h"
#include "tests/support/fake_app.h"
#include "tests/unit/token/token_test_fixtures.h"

namespace pelmora_desktop::token {
namespace {

using namespace std::chrono_literals;
using pelmora_desktop::testing::FakeApp;
using testing::run_task;

// The page shown is "/f", yet the cookie requests are expected for kServiceRoot, so the query must
// use the root of the page's origin and not the page's own address.
const std::string kServicePage = "https://" + std::string(build_settings::second_web_domain) + "/f";
const std::string kServiceRoot = "https://" + std::string(build_settings::second_web_domain) + "/";
// The host's own wording; it is expected bare from the window object and behind a prefix from
// TokenSource.
const std::string kGone = "window \"main\" no longer exists";

host::HostError host_error(std::string message) {
  return host::HostError{host::HostError::Code::OperationFailed, std::move(message)};
}

// One row sets up the fake window and lists everything expected of it afterwards.
struct HostCase {
  const char* name;
  const char* window_label;  // the one window the application has
  bool hidden;
  bool gone;
  // Holds either the cookies to list or an error, so a row can make the store itself fail.
  std::expected<std::vector<host::Cookie>, host::HostError> cookies;
  TokenResult expected;
  // Zero shows that the window was missing or already gone; a failing cookie store does not change
  // the count of 3.
  std::size_t scripts;  // dispatched to the web view
  std::vector<std::string> cookie_requests;
  // Empty by default, so a row that leaves it out checks that nothing was deleted.
  std::vector<host::Cookie> deleted = {};
};
// The test framework finds this by argument lookup and prints the row's name in failures instead
// of the raw bytes of the struct.
void PrintTo(const HostCase& c, std::ostream* os) {
  *os << c.name;
}

// Builds a cookie tied to the service host alone and without an expiry, unlike kPlanted, which
// covers the whole domain.
host::Cookie cookie(std::string name, std::string value) {
  return host::Cookie{.name = std::move(name),
                      .value = std::move(value),
                      .domain = std::string(build_settings::second_web_domain),
                      .host_only = true,
                      .path = "/",
                      .expires = std::nullopt};
}
// Set for the whole domain by a page on another host of it, for an hour.
const host::Cookie kPlanted{.name = "__pmtoken",
                            .value = "planted",
                            .domain = std::string(build_settings::second_web_domain),
                            .host_only = false,
                            .path = "/",
                            .expires = std::chrono::system_clock::now() + 1h,
                            .secure = true};
// What deleting it needs: the store matches name, value, domain, host-only and path.
const host::Cookie kPlantedMatch{.name = "__pmtoken",
                                 .value = "planted",
                                 .domain = std::string(build_settings::second_web_domain),
                                 .host_only = false,
                                 .path = "/",
                                 .expires = std::nullopt};

class AppTokenHostExtraction : public ::testing::TestWithParam<HostCase> {};

// The whole hand-over over the application host's window "main" and its web view.
TEST_P(AppTokenHostExtraction, ReachesWindowMainThroughTheHost) {
  const HostCase& c = GetParam();
  FakeApp app;
  auto window = app.create_window(host::WindowSettings{.label = c.window_label});
  ASSERT_TRUE(window.has_value());
  // Kept from before the extraction, so the fake can still be inspected after the window has been
  // marked gone.
  auto fake = app.fake_window(c.window_label);
  fake->fake_web_view().set_url(kServicePage);
  fake->fake_web_view().set_cookies(c.cookies);
  if (c.hidden) {
    ASSERT_TRUE(fake->hide().has_value());
  }
  // Comes last in the setup: the lookup of "main" still succeeds and the first script is what
  // fails.
  if (c.gone) fake->set_gone();

  // A pause of 1 ms and two attempts keep the polling short.
  TokenSource source{
      .app = std::make_shared<AppTokenHost>(app), .poll_interval = 1ms, .max_attempts = 2};
  auto result = run_task([source]() { return source.extract_token(); });

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, c.expected);
  EXPECT_EQ(fake->fake_web_view().scripts().size(), c.scripts);
  EXPECT_EQ(fake->fake_web_view().cookie_requests(), c.cookie_requests);
  EXPECT_EQ(fake->fake_web_view().deleted_cookies(), c.deleted);
}

// In the planted row two cookies share the name "__pmtoken" and the domain-wide one is listed
// first, yet "tok" must win. The deletion is expected as kPlantedMatch, which has the same name,
// value, domain and path but neither the expiry nor the secure flag. The row without a window
// "main" still creates one, under another label, so the lookup has to go by label.
const HostCase kHostCases[] = {
    {"token_from_the_page_origin",
     "main",
     false,
     false,
     std::vector{cookie("sid", "1"), cookie("__pmtoken", "tok")},
     std::string("tok"),
     3,
     {kServiceRoot}},
    {"planted_cookie_is_deleted_as_the_store_listed_it",
     "main",
     false,
     false,
     std::vector{kPlanted, cookie("__pmtoken", "tok")},
     std::string("tok"),
     3,
     {kServiceRoot},
     {kPlantedMatch}},
    {"works_while_hidden",
     "main",
     true,
     false,
     std::vector{cookie("__pmtoken", "tok")},
     std::string("tok"),
     3,
     {kServiceRoot}},
    {"no_window_main",
     "upload-settings",
     false,
     false,
     std::vector{cookie("__pmtoken", "tok")},
     std::unexpected(TokenError::other("missing `main` window")),
     0,
     {}},
    {"window_gone_after_lookup",
     "main",
     false,
     true,
     std::vector<host::Cookie>{},
     std::unexpected(TokenError::other("failed to run token extraction script: " + kGone)),
     0,
     {}},
    {"cookie_store_error",
     "main",
     false,
     false,
     std::unexpected(host_error("store unavailable")),
     std::unexpected(TokenError::other("failed to read bridge cookies: store unavailable")),
     3,
     {kServiceRoot}},
};

INSTANTIATE_TEST_SUITE_P(Cases, AppTokenHostExtraction, ::testing::ValuesIn(kHostCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The host's text passes on unchanged, and a window destroyed since it was looked up stays
// apart from a web view that refused.
TEST(AppTokenHostWindow, TellsAGoneWindowFromARefusal) {
  struct Case {
    const char* name;
    bool gone;
    std::expected<void, TokenWindowError> dispatched;
    TokenWindowError cookies_error;
  };
  // Script dispatch and cookie reading must report a gone window identically, so both columns of
  // the first row use this value.
  const TokenWindowError gone{TokenWindowError::Code::WindowGone, kGone};
  // In the second row the script is dispatched without error and only the cookie read fails, which
  // gives Failed and not WindowGone.
  const Case cases[] = {
      {"window_gone", true, std::unexpected(gone), gone},
      {"cookie_store_refused", false, {}, {TokenWindowError::Code::Failed, "store unavailable"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeApp app;
    ASSERT_TRUE(app.create_window(host::WindowSettings{.label = "main"}).has_value());
    auto fake = app.fake_window("main");
    // Set for both rows, so the first also shows that a gone window is reported ahead of the
    // store's own error.
    fake->fake_web_view().set_cookies(std::unexpected(host_error("store unavailable")));
    // The AppTokenHost is a temporary that ends with this statement, so the window it returns has
    // to work without it.
    auto window = AppTokenHost(app).main_window();
    ASSERT_NE(window, nullptr);
    if (c.gone) fake->set_gone();

    EXPECT_EQ(window->evaluate_script("1"), c.dispatched);
    // Captures the window by value, so the callable holds its own handle while the task runs.
    auto cookies = run_task([window] { return window->cookies(kServiceRoot); });
    ASSERT_TRUE(cookies.has_value());
    ASSERT_FALSE(cookies->has_value());
    EXPECT_EQ(cookies->error(), c.cookies_error);
  }
}

}  // namespace
}  // namespace pelmora_desktop::token
