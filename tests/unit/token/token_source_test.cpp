/*
 * Tests token extraction from its parts up to the whole run. The parts are choosing which cookies
 * belong to the bridge host, reading an outcome from them, finding the URL to read them at and
 * building the scripts. extract_token then joins them: it runs the clear script, dispatches the
 * extraction script, polls the cookies at the bridge URL until one of the host's own decides or
 * the attempts run out, and clears again. The fake host records scripts, reads and deletions, and
 * a log capture holds the messages, so the tables can compare a run's outside effects as well as
 * its result.
 */
#include "src/token/token_source.h"

#include <gtest/gtest.h>
#include <pelmora/build_settings.h>

#include <cctype>
#include <tuple>

#include "src/token/detail/bridge_url.h"
#include "tests/unit/token/token_test_fixtures.h"

namespace pelmora_desktop::token {
namespace {

using namespace std::chrono_literals;
using testing::CookieAnswer;
using testing::FakeTokenHost;
using testing::LogCapture;
using testing::LogRecord;
using testing::run_task;
using testing::window_failed;
namespace level = spdlog::level;

const std::string kFirst(build_settings::first_web_domain);
const std::string kSecond(build_settings::second_web_domain);
std::string upper(std::string s) {
  // toupper is undefined for negative values other than EOF, so a char that may be signed goes
  // through unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kDefaultBridge = std::string(build_settings::web_origin) + "/";

// --- parse_token_cookies ---------------------------------------------------------------------

using testing::domain_cookie;
using testing::own_cookie;

struct CookieCase {
  const char* name;
  std::vector<Cookie> cookies;
  // NotYet means that no cookie decided and polling goes on; Found and Failed both end it.
  BridgeCookieResult expected;
};
void PrintTo(const CookieCase& c, std::ostream* os) {
  *os << c.name;
}

using Found = BridgeCookieResult::Found;
using Failed = BridgeCookieResult::Failed;
using NotYet = BridgeCookieResult::NotYet;

// Several codes collapse into this one error. sdk_no_token, no_access_token and not_authenticated
// must match as a whole, so not_authenticated_yet does not count. The SDK codes match by prefix,
// so sdk_error_login_required followed by more text still means signed out.
BridgeCookieResult signed_out() {
  return {Failed{TokenError::not_authenticated()}};
}
// The code is carried in the message as the cookie gave it, including its case, unless it is too
// long; an empty code leaves the message ending after the colon and space.
BridgeCookieResult bridge_failed(std::string code) {
  return {Failed{TokenError::other("token extraction bridge failed: " + code)}};
}

class ParseTokenCookies : public ::testing::TestWithParam<CookieCase> {};

// The result follows list order among the bridge host's own cookies; a domain cookie or one of
// another host is passed over even when it comes first.
TEST_P(ParseTokenCookies, FirstOwnBridgeCookieDecides) {
  EXPECT_EQ(parse_token_cookies(GetParam().cookies, kFirst), GetParam().expected);
}

// In long_error_is_cut_as_other_server_text the code has 10 + 400 = 410 characters. The message
// keeps 10 + 289 = 299 of them and adds an ellipsis, which makes 300. A token value is returned
// undecoded, so a%20b+c stays as it is, and an empty one still counts as found.
const CookieCase kCookieCases[] = {
    {"no_cookies", {}, {NotYet{}}},
    {"only_foreign_cookies",
     {own_cookie("session", "x"), own_cookie("__pmtoken_other", "y")},
     {NotYet{}}},
    {"names_are_case_sensitive",
     {own_cookie("__PMTOKEN", "tok"), own_cookie("__PmToken_Error", "x")},
     {NotYet{}}},
    {"token_after_foreign_cookie",
     {own_cookie("session", "x"), own_cookie("__pmtoken", "eyJ.a.b")},
     {Found{"eyJ.a.b"}}},
    {"token_value_is_not_decoded", {own_cookie("__pmtoken", "a%20b+c")}, {Found{"a%20b+c"}}},
    {"empty_token_value", {own_cookie("__pmtoken", "")}, {Found{""}}},
    {"token_listed_before_error",
     {own_cookie("__pmtoken", "tok"), own_cookie("__pmtoken_error", "script_error")},
     {Found{"tok"}}},
    {"error_listed_before_token",
     {own_cookie("__pmtoken_error", "not_authenticated"), own_cookie("__pmtoken", "tok")},
     signed_out()},
    {"planted_token_before_own_error",
     {domain_cookie("__pmtoken", "planted"), own_cookie("__pmtoken_error", "not_authenticated")},
     signed_out()},
    {"planted_error_before_own_token",
     {domain_cookie("__pmtoken_error", "script_error"), own_cookie("__pmtoken", "tok")},
     {Found{"tok"}}},
    {"only_planted_cookies",
     {domain_cookie("__pmtoken", "planted"),
      own_cookie("__pmtoken", "other-host", "www." + kFirst)},
     {NotYet{}}},
    {"sdk_no_token", {own_cookie("__pmtoken_error", "sdk_no_token")}, signed_out()},
    {"no_access_token", {own_cookie("__pmtoken_error", "no_access_token")}, signed_out()},
    {"not_authenticated", {own_cookie("__pmtoken_error", "not_authenticated")}, signed_out()},
    {"exact_code_with_suffix_is_other",
     {own_cookie("__pmtoken_error", "not_authenticated_yet")},
     bridge_failed("not_authenticated_yet")},
    {"exact_code_in_other_case_is_other",
     {own_cookie("__pmtoken_error", "Not_Authenticated")},
     bridge_failed("Not_Authenticated")},
    {"login_required", {own_cookie("__pmtoken_error", "sdk_error_login_required")}, signed_out()},
    {"login_required_with_more_text",
     {own_cookie("__pmtoken_error", "sdk_error_login_required: Login required")},
     signed_out()},
    {"missing_refresh_token_prefix",
     {own_cookie("__pmtoken_error", "sdk_error_missing_refresh_token_x")},
     signed_out()},
    {"invalid_grant", {own_cookie("__pmtoken_error", "sdk_error_invalid_grant")}, signed_out()},
    {"other_sdk_error",
     {own_cookie("__pmtoken_error", "sdk_error_timeout")},
     bridge_failed("sdk_error_timeout")},
    {"unknown_sdk_error",
     {own_cookie("__pmtoken_error", "sdk_error_unknown")},
     bridge_failed("sdk_error_unknown")},
    {"parse_failed",
     {own_cookie("__pmtoken_error", "parse_failed")},
     bridge_failed("parse_failed")},
    {"script_error",
     {own_cookie("__pmtoken_error", "script_error")},
     bridge_failed("script_error")},
    {"long_error_is_cut_as_other_server_text",
     {own_cookie("__pmtoken_error", "sdk_error_" + std::string(400, 'x'))},
     bridge_failed("sdk_error_" + std::string(289, 'x') + "\u2026")},
    {"empty_error_code", {own_cookie("__pmtoken_error", "")}, bridge_failed("")},
};

INSTANTIATE_TEST_SUITE_P(Cases, ParseTokenCookies, ::testing::ValuesIn(kCookieCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- which bridge cookies count --------------------------------------------------------------

enum class Verdict { Counts, Foreign, NotABridgeCookie };

struct AcceptanceCase {
  const char* name;
  Cookie cookie;
  Verdict expected;
};
void PrintTo(const AcceptanceCase& c, std::ostream* os) {
  *os << c.name;
}

class BridgeCookieAcceptance : public ::testing::TestWithParam<AcceptanceCase> {};

// Only a host-only cookie of exactly the bridge host counts; every other one of the two names is
// foreign (to be deleted); cookies of other names are none of the bridge's business.
TEST_P(BridgeCookieAcceptance, OnlyTheBridgeHostsOwnCookieCounts) {
  const AcceptanceCase& c = GetParam();
  const bool counts = is_own_bridge_cookie(c.cookie, kFirst);
  // The unrelated sid cookie is put in front to show that deletion picks by name and does not take
  // the whole list.
  const auto foreign = foreign_bridge_cookies({own_cookie("sid", "1"), c.cookie}, kFirst);
  // Found and Failed both prove that the cookie was read; NotYet proves that it was passed over.
  const bool read =
      !std::holds_alternative<NotYet>(parse_token_cookies({c.cookie}, kFirst).outcome);
  switch (c.expected) {
    case Verdict::Counts:
      EXPECT_TRUE(counts);
      EXPECT_TRUE(read);
      EXPECT_EQ(foreign, std::vector<Cookie>{});
      break;
    // A foreign cookie is refused by the reader and listed for deletion, so the functions must
    // agree on it; otherwise a cookie could be both used and removed, or neither.
    case Verdict::Foreign:
      EXPECT_FALSE(counts);
      EXPECT_FALSE(read);
      EXPECT_EQ(foreign, std::vector<Cookie>{c.cookie});
      break;
    case Verdict::NotABridgeCookie:
      EXPECT_FALSE(read);
      EXPECT_EQ(foreign, std::vector<Cookie>{});
      break;
  }
}

// Hosts and names are compared with their case. An upper-case bridge host makes a cookie foreign,
// and so does an empty domain. An upper-case cookie name takes it out of the bridge's names
// altogether, so __PMTOKEN is left alone even though it is a domain cookie.
const AcceptanceCase kAcceptanceCases[] = {
    {"token_of_the_bridge_host", own_cookie("__pmtoken", "t"), Verdict::Counts},
    {"error_of_the_bridge_host", own_cookie("__pmtoken_error", "script_error"), Verdict::Counts},
    {"domain_cookie_for_the_bridge_host", domain_cookie("__pmtoken", "planted"), Verdict::Foreign},
    {"domain_error_cookie", domain_cookie("__pmtoken_error", "not_authenticated"),
     Verdict::Foreign},
    {"domain_cookie_of_a_parent_domain", domain_cookie("__pmtoken", "planted", "test"),
     Verdict::Foreign},
    {"domain_cookie_in_other_case", domain_cookie("__pmtoken", "planted", upper(kFirst)),
     Verdict::Foreign},
    {"host_only_in_other_case", own_cookie("__pmtoken", "t", upper(kFirst)), Verdict::Foreign},
    {"host_only_of_a_sibling_host", own_cookie("__pmtoken", "t", "storage." + kFirst),
     Verdict::Foreign},
    {"host_only_of_a_longer_name", own_cookie("__pmtoken", "t", kFirst + ".evil.test"),
     Verdict::Foreign},
    {"host_only_of_the_second_domain", own_cookie("__pmtoken", "t", kSecond), Verdict::Foreign},
    {"no_domain", own_cookie("__pmtoken", "t", ""), Verdict::Foreign},
    {"domain_cookie_of_another_name", domain_cookie("session", "s"), Verdict::NotABridgeCookie},
    {"bridge_name_in_other_case", domain_cookie("__PMTOKEN", "planted"), Verdict::NotABridgeCookie},
};

INSTANTIATE_TEST_SUITE_P(Cases, BridgeCookieAcceptance, ::testing::ValuesIn(kAcceptanceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- is_service_url --------------------------------------------------------------------------

struct ServiceUrlCase {
  const char* name;
  std::string url;
  bool expected;
};
void PrintTo(const ServiceUrlCase& c, std::ostream* os) {
  *os << c.name;
}

class IsServiceUrl : public ::testing::TestWithParam<ServiceUrlCase> {};

TEST_P(IsServiceUrl, HttpsOnEitherWebDomainOnly) {
  const auto parsed = base::parse_url(GetParam().url);
  // A URL that does not parse is a broken case, not a false answer, so the test stops here.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message;
  EXPECT_EQ(is_service_url(*parsed), GetParam().expected);
}

// In domain_after_backslash the C++ escape stands for one backslash, which URL parsing treats like
// a slash for https; the host therefore ends before it and the service domain lands in the path.
// Upper-case hosts pass because parsing lowers them, while a trailing dot makes a different host
// name.
const ServiceUrlCase kServiceUrlCases[] = {
    {"first_domain", "https://" + kFirst + "/drive?x=1", true},
    {"second_domain", "https://" + kSecond + "/", true},
    {"port_is_not_looked_at", "https://" + kFirst + ":8443/", true},
    {"userinfo_is_not_looked_at", "https://someone@" + kSecond + "/", true},
    {"host_case_as_the_web_view_reads_it", "https://" + upper(kFirst) + "/", true},
    {"plain_http", "http://" + kFirst + "/", false},
    {"other_scheme", "wss://" + kFirst + "/", false},
    {"subdomain", "https://www." + kFirst + "/", false},
    {"sign_in_host", "https://" + std::string(build_settings::first_sign_in_host) + "/", false},
    {"domain_as_prefix", "https://" + kFirst + ".evil.test/", false},
    {"domain_after_backslash", "https://evil.test\\@" + kFirst + "/", false},
    {"trailing_dot", "https://" + kFirst + "./", false},
    {"local_page", "pelmora-app://localhost/index.html", false},
    {"no_host", "about:blank", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, IsServiceUrl, ::testing::ValuesIn(kServiceUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- resolve_bridge_url ----------------------------------------------------------------------

struct BridgeUrlCase {
  const char* name;
  // An error here stands for a window whose address could not be read; it leads to the default
  // bridge rather than to a failure.
  std::expected<std::string, TokenWindowError> current;
  std::string web_origin;
  std::expected<std::string, std::string> expected;
};
void PrintTo(const BridgeUrlCase& c, std::ostream* os) {
  *os << c.name;
}

class BridgeUrl : public ::testing::TestWithParam<BridgeUrlCase> {};

TEST_P(BridgeUrl, PageRootOnServiceElseWebOrigin) {
  const BridgeUrlCase& c = GetParam();
  const auto bridge = detail::bridge_url_for(c.current, c.web_origin);
  // Both sides must agree on success before either is opened, since reading the value of a failed
  // expected is undefined. The streamed text shows the actual URL or error.
  ASSERT_EQ(bridge.has_value(), c.expected.has_value())
      << (bridge ? bridge->serialize() : bridge.error());
  if (bridge) {
    EXPECT_EQ(bridge->serialize(), *c.expected);
  } else {
    EXPECT_EQ(bridge.error(), c.expected.error());
  }
}

const std::string kOrigin(build_settings::web_origin);

// A service page gives its own root: in second_domain_keeps_its_port the path /folder is dropped
// and port 8443 stays. Pages that are off the service, on plain http, unreadable or unparsable
// fall back to the web origin. That fallback is parsed too, so an origin without a host is the
// case that ends in an error.
const BridgeUrlCase kBridgeUrlCases[] = {
    {"service_page_loses_path_query_fragment", "https://" + kFirst + "/drive/a?sort=1#top", kOrigin,
     "https://" + kFirst + "/"},
    {"second_domain_keeps_its_port", "https://" + kSecond + ":8443/folder", kOrigin,
     "https://" + kSecond + ":8443/"},
    {"userinfo_stays", "https://u:p@" + kFirst + "/x", kOrigin, "https://u:p@" + kFirst + "/"},
    {"plain_http_service_page", "http://" + kFirst + "/", kOrigin, kDefaultBridge},
    {"local_start_page", "pelmora-app://localhost/index.html", kOrigin, kDefaultBridge},
    {"sign_in_host", "https://" + std::string(build_settings::first_sign_in_host) + "/login",
     kOrigin, kDefaultBridge},
    {"unreadable_url",
     std::unexpected(TokenWindowError{TokenWindowError::Code::WindowGone, "window is gone"}),
     kOrigin, kDefaultBridge},
    {"unparsable_url", "not a url", kOrigin, kDefaultBridge},
    {"default_origin_with_port", "about:blank", "https://pelmora.test:8443",
     "https://pelmora.test:8443/"},
    {"broken_default_origin", "about:blank", "https://",
     std::unexpected("invalid bridge URL: empty host")},
};

INSTANTIATE_TEST_SUITE_P(Cases, BridgeUrl, ::testing::ValuesIn(kBridgeUrlCases),
                         [](const auto& info) { return std::string(info.param.name); });

// --- scripts ---------------------------------------------------------------------------------

TEST(BridgeScripts, ClearScriptExpiresBothCookiesOnTheRootPath) {
  // A cookie is replaced when name, domain and path match, so the clear must use the same root
  // path as the extraction script and, like it, name no domain; max-age=0 makes the browser drop
  // the cookie at once.
  EXPECT_EQ(cookie_clear_script(token_cookie_name, error_cookie_name),
            "document.cookie = '__pmtoken=; path=/; max-age=0'; "
            "document.cookie = '__pmtoken_error=; path=/; max-age=0';");
}

TEST(BridgeScripts, ExtractionScriptIsFilledEverywhere) {
  const std::string script =
      token_extraction_script(token_cookie_name, error_cookie_name, sdk_storage_prefix);
  for (const char* placeholder : {"{0}", "{1}", "{2}"}) {
    EXPECT_EQ(script.find(placeholder), std::string::npos) << placeholder;
  }
  // Session cookies: no lifetime, so the persistent cookie store never writes the token.
  EXPECT_NE(script.find("'__pmtoken=' + value + '; path=/; SameSite=Lax'"), std::string::npos);
  EXPECT_NE(script.find("'__pmtoken_error=' + code + '; path=/; SameSite=Lax'"), std::string::npos);
  // Without a lifetime the cookie can stay until the browser session ends, which is why the clear
  // after an extraction matters.
  EXPECT_EQ(script.find("max-age"), std::string::npos);
  EXPECT_EQ(script.find("expires"), std::string::npos);
  EXPECT_NE(script.find("startsWith('@@auth0spajs@@')"), std::string::npos);
}

// --- extract_token ---------------------------------------------------------------------------

enum class Script { Clear, Extraction };

// Each field has a default so that a case names just what differs. Designated initialisers must
// follow declaration order, so moving a field can stop the table from compiling.
struct ExtractCase {
  const char* name = "";
  bool has_window = true;
  // Counts script runs from 1: the first clear is 1 and the extraction script is 2.
  std::optional<std::size_t> failing_evaluation = std::nullopt;
  std::expected<std::string, TokenWindowError> current_url = std::string("about:blank");
  // Handed out one per cookie read; with none queued, reads find no bridge cookie and polling goes
  // on.
  std::vector<CookieAnswer> answers = {};
  std::uint64_t max_attempts = 5;
  TokenResult expected = std::string();
  std::vector<Script> scripts = {};
  std::size_t reads = 0;
  // Expected in every recorded read; the default covers pages outside the service, such as
  // about:blank.
  std::string bridge_url = kDefaultBridge;
  std::vector<LogRecord> logs = {};
  // Deletions that were attempted, in order: a cookie is listed here even if deletion_error makes
  // the fake report a failure.
  std::vector<Cookie> deleted = {};
  std::optional<std::string> deletion_error = std::nullopt;
};
void PrintTo(const ExtractCase& c, std::ostream* os) {
  *os << c.name;
}

const std::string kToken = "eyJhbGciOi.secret-token.sig";
// Once the extraction script is dispatched, the last clear follows on a token, an error code, a
// failed read and a timeout alike. If the dispatch fails, the run ends without it, and the case
// lists two scripts.
const std::vector<Script> kDispatchedAndCleared = {Script::Clear, Script::Extraction,
                                                   Script::Clear};

// Messages up to the dispatch come from this logger; what happens while polling is logged under
// the shorter name in general().
LogRecord desktop(level::level_enum l, std::string m) {
  return {"pelmora_desktop::token::desktop", l, std::move(m)};
}
LogRecord general(level::level_enum l, std::string m) {
  return {"pelmora_desktop::token", l, std::move(m)};
}
const LogRecord kStarting = desktop(level::debug, "Token extraction: starting");
const LogRecord kDispatched =
    desktop(level::debug, "Token extraction: JS eval dispatched, polling cookies");

std::vector<Cookie> token_cookie(std::string host = kFirst) {
  // Elements of a braced list are evaluated left to right, so host is copied for the first cookie
  // before it is moved into the second; swapping the two would build a cookie from a moved-from
  // string.
  return {own_cookie("other", "1", host), own_cookie("__pmtoken", kToken, std::move(host))};
}
std::vector<Cookie> error_cookie(std::string code) {
  return {own_cookie("__pmtoken_error", std::move(code))};
}
// What a page on a sibling host of the service left behind for the whole domain.
const Cookie kPlantedToken = domain_cookie("__pmtoken", "planted-token");
const LogRecord kIgnoredPlanted = general(
    level::warn, "Token extraction: ignored a __pmtoken cookie of " + kFirst + " (domain cookie)");

class ExtractToken : public ::testing::TestWithParam<ExtractCase> {};

TEST_P(ExtractToken, FollowsTheBridge) {
  const ExtractCase& c = GetParam();
  auto host = std::make_shared<FakeTokenHost>();
  if (!c.has_window) host->window = nullptr;
  if (host->window) {
    host->window->failing_evaluation = c.failing_evaluation;
    host->window->current_url = c.current_url;
    host->window->deletion_error = c.deletion_error;
    for (const auto& answer : c.answers) host->window->queue_cookie_answer(answer);
  }
  TokenSource source{.app = host, .poll_interval = 1ms, .max_attempts = c.max_attempts};

  LogCapture logs;
  auto result = run_task([source]() { return source.extract_token(); });

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, c.expected);
  EXPECT_EQ(logs.records(), c.logs);
  // Keeps the token out of the logs at any captured level: a log line that includes it fails here,
  // even if the expected list were changed to match.
  for (const auto& record : logs.records()) {
    EXPECT_EQ(record.message.find(kToken), std::string::npos) << "token logged: " << record;
  }
  if (!host->window) return;

  std::vector<std::string> expected_scripts;
  for (Script s : c.scripts) {
    expected_scripts.push_back(
        s == Script::Clear
            ? cookie_clear_script(token_cookie_name, error_cookie_name)
            : token_extraction_script(token_cookie_name, error_cookie_name, sdk_storage_prefix));
  }
  EXPECT_EQ(host->window->scripts(), expected_scripts);
  // The two-argument vector constructor repeats the URL as many times as there are reads: three
  // reads on the second domain expect its root three times, and zero attempts expect an empty
  // list.
  EXPECT_EQ(host->window->cookie_urls(), std::vector<std::string>(c.reads, c.bridge_url));
  EXPECT_EQ(host->window->deleted(), c.deleted);
}

// In planted_token_is_ignored_and_deleted, read 1 holds just the planted cookie, which is logged
// and deleted while polling goes on. Read 2 holds it again next to the host's own token, so a
// second warning and deletion come before the token decides on attempt 2. In cookie_read_fails,
// the failed second read ends the run at once, so the token queued third is not reached and no
// resolved message is logged. With zero attempts even a waiting token is left unread, yet both
// scripts have run and the clear follows.
const ExtractCase kExtractCases[] = {
    {.name = "no_main_window",
     .has_window = false,
     .expected = std::unexpected(TokenError::other("missing `main` window")),
     .logs = {kStarting}},
    {.name = "extraction_script_not_dispatched",
     .failing_evaluation = 2,
     .expected = std::unexpected(
         TokenError::other("failed to run token extraction script: web view is gone")),
     .scripts = {Script::Clear, Script::Extraction},
     .logs = {kStarting,
              desktop(level::warn, "Token extraction: JS eval failed: web view is gone")}},
    {.name = "failed_first_clear_is_ignored",
     .failing_evaluation = 1,
     .answers = {token_cookie()},
     .expected = kToken,
     .scripts = kDispatchedAndCleared,
     .reads = 1,
     .logs = {kStarting, kDispatched,
              general(level::debug, "Token extraction: bridge resolved on attempt 1")}},
    {.name = "token_on_first_read",
     .answers = {token_cookie()},
     .expected = kToken,
     .scripts = kDispatchedAndCleared,
     .reads = 1,
     .logs = {kStarting, kDispatched,
              general(level::debug, "Token extraction: bridge resolved on attempt 1")}},
    {.name = "token_on_third_read_from_second_domain",
     .current_url = "https://" + kSecond + "/files?id=3#x",
     .answers = {std::vector<Cookie>{}, std::vector<Cookie>{own_cookie("session", "s", kSecond)},
                 token_cookie(kSecond)},
     .expected = kToken,
     .scripts = kDispatchedAndCleared,
     .reads = 3,
     .bridge_url = "https://" + kSecond + "/",
     .logs = {kStarting, kDispatched,
              general(level::debug, "Token extraction: bridge resolved on attempt 3")}},
    {.name = "planted_token_is_ignored_and_deleted",
     .answers = {std::vector<Cookie>{kPlantedToken},
                 std::vector<Cookie>{kPlantedToken, own_cookie("__pmtoken", kToken)}},
     .expected = kToken,
     .scripts = kDispatchedAndCleared,
     .reads = 2,
     .logs = {kStarting, kDispatched, kIgnoredPlanted, kIgnoredPlanted,
              general(level::debug, "Token extraction: bridge resolved on attempt 2")},
     .deleted = {kPlantedToken, kPlantedToken}},
    {.name = "planted_token_does_not_hide_a_signed_out_page",
     .answers = {std::vector<Cookie>{kPlantedToken,
                                     own_cookie("__pmtoken_error", "not_authenticated")}},
     .expected = std::unexpected(TokenError::not_authenticated()),
     .scripts = kDispatchedAndCleared,
     .reads = 1,
     .logs = {kStarting, kDispatched, kIgnoredPlanted,
              general(level::debug, "Token extraction: bridge resolved on attempt 1")},
     .deleted = {kPlantedToken}},
    {.name = "planted_cookie_that_cannot_be_deleted_is_still_ignored",
     .answers = {std::vector<Cookie>{kPlantedToken}},
     .max_attempts = 1,
     .expected = std::unexpected(TokenError::other("timed out waiting for cookie token bridge")),
     .scripts = kDispatchedAndCleared,
     .reads = 1,
     .logs = {kStarting, kDispatched, kIgnoredPlanted,
              general(level::warn,
                      "Token extraction: could not delete a foreign bridge cookie: store closed"),
              general(level::warn, "Token extraction: timed out after 1 attempts (1ms)")},
     .deleted = {kPlantedToken},
     .deletion_error = "store closed"},
    {.name = "signed_out_code",
     .answers = {std::vector<Cookie>{}, error_cookie("not_authenticated")},
     .expected = std::unexpected(TokenError::not_authenticated()),
     .scripts = kDispatchedAndCleared,
     .reads = 2,
     .logs = {kStarting, kDispatched,
              general(level::debug, "Token extraction: bridge resolved on attempt 2")}},
    {.name = "other_error_code",
     .answers = {error_cookie("script_error")},
     .expected = std::unexpected(TokenError::other("token extraction bridge failed: script_error")),
     .scripts = kDispatchedAndCleared,
     .reads = 1,
     .logs = {kStarting, kDispatched,
              general(level::debug, "Token extraction: bridge resolved on attempt 1")}},
    {.name = "cookie_read_fails",
     .answers = {std::vector<Cookie>{}, window_failed("cookie store closed"), token_cookie()},
     .expected =
         std::unexpected(TokenError::other("failed to read bridge cookies: cookie store closed")),
     .scripts = kDispatchedAndCleared,
     .reads = 2,
     .logs = {kStarting, kDispatched}},
    {.name = "times_out",
     .max_attempts = 3,
     .expected = std::unexpected(TokenError::other("timed out waiting for cookie token bridge")),
     .scripts = kDispatchedAndCleared,
     .reads = 3,
     .logs = {kStarting, kDispatched,
              general(level::warn, "Token extraction: timed out after 3 attempts (3ms)")}},
    {.name = "cookies_on_another_host_time_out",
     .current_url =
         std::string("https://") + std::string(build_settings::first_sign_in_host) + "/login",
     .max_attempts = 2,
     .expected = std::unexpected(TokenError::other("timed out waiting for cookie token bridge")),
     .scripts = kDispatchedAndCleared,
     .reads = 2,
     .logs = {kStarting, kDispatched,
              general(level::warn, "Token extraction: timed out after 2 attempts (2ms)")}},
    {.name = "zero_attempts_time_out_without_a_read",
     .answers = {token_cookie()},
     .max_attempts = 0,
     .expected = std::unexpected(TokenError::other("timed out waiting for cookie token bridge")),
     .scripts = kDispatchedAndCleared,
     .reads = 0,
     .logs = {kStarting, kDispatched,
              general(level::warn, "Token extraction: timed out after 0 attempts (0ms)")}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExtractToken, ::testing::ValuesIn(kExtractCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ExtractTokenTimeOut, LogLineUsesWholeMillisecondsOfTheInterval) {
  auto host = std::make_shared<FakeTokenHost>();
  // The interval is cut to whole milliseconds before it is multiplied: 1500us becomes 1ms, and 2
  // attempts give 2ms, where the exact product would be 3ms.
  TokenSource source{.app = host, .poll_interval = 1500us, .max_attempts = 2};
  LogCapture logs;
  std::ignore = run_task([source]() { return source.extract_token(); });
  EXPECT_EQ(logs.records().back(),
            general(level::warn, "Token extraction: timed out after 2 attempts (2ms)"));
}

// The bridge cookies no longer lapse by themselves, so an extraction given up while it polls
// still clears them.
TEST(ExtractTokenCancel, CancelledWhilePollingStillClears) {
  auto host = std::make_shared<FakeTokenHost>();
  // An hour between reads keeps the task polling until it is cancelled; it cannot time out by
  // itself during the test.
  TokenSource source{.app = host, .poll_interval = std::chrono::hours(1)};
  auto handle = runtime::spawn([source]() { return source.extract_token(); });
  // Two scripts mean that the first clear and the extraction script have run; cancelling earlier
  // would test a run that had not yet asked the page for a token.
  auto polling = run_task([host] {
    return testing::await_condition([host] { return host->window->scripts().size() == 2; });
  });
  ASSERT_EQ(polling, std::optional<bool>(true));

  handle.cancel();
  EXPECT_FALSE(testing::wait_for_task(handle).has_value());
  const std::string clear = cookie_clear_script(token_cookie_name, error_cookie_name);
  // Exactly three: the cancelled run may add one clear and nothing else, and it must have done so
  // by the time the wait on its handle returns.
  ASSERT_EQ(host->window->scripts().size(), 3u);
  EXPECT_EQ(host->window->scripts().back(), clear);
}

// A fresh entry of the source's own cache answers without touching the web view; a lapsed one
// turns a signed-out page into Expired.
TEST(ExtractTokenCache, SourceCacheIsTestedFirst) {
  testing::FakeClock clock;
  auto host = std::make_shared<FakeTokenHost>();
  auto cache = std::make_shared<TokenCache>(clock.as_clock());
  // Aged 10s now and 10s + 290s = 300s after the advance below. No cache_ttl is given, so the
  // default lifetime applies, and at 300s the entry counts as lapsed.
  cache->entry = CachedToken{"cached", clock.now() - 10s};
  TokenSource source{.app = host, .poll_interval = 1ms, .cache = cache};

  auto fresh = run_task([source]() { return source.extract_token(); });
  ASSERT_TRUE(fresh.has_value());
  EXPECT_EQ(*fresh, TokenResult("cached"));
  EXPECT_TRUE(host->window->scripts().empty());

  clock.advance(290s);
  // This code maps to not authenticated first, the error that the caching rule rewrites when a
  // lapsed entry exists; a code such as script_error would come through unchanged.
  host->window->queue_cookie_answer(error_cookie("sdk_error_login_required"));
  auto lapsed = run_task([source]() { return source.extract_token(); });
  ASSERT_TRUE(lapsed.has_value());
  EXPECT_EQ(*lapsed, TokenResult(std::unexpected(TokenError::expired())));
  // The failed fetch leaves the lapsed entry in place, so a later sign-out would again report
  // expired rather than not authenticated.
  EXPECT_EQ(cache->entry->token, "cached");

  host->window->queue_cookie_answer(token_cookie());
  auto renewed = run_task([source]() { return source.extract_token(); });
  ASSERT_TRUE(renewed.has_value());
  EXPECT_EQ(*renewed, TokenResult(kToken));
  // The renewed token replaces the lapsed one in the same cache and takes the current time, which
  // starts its lifetime afresh.
  EXPECT_EQ(cache->entry->token, kToken);
  EXPECT_EQ(cache->entry->stored_at, clock.now());
}

}  // namespace
}  // namespace pelmora_desktop::token
