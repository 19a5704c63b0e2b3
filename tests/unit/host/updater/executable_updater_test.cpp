/*
 * Runs the updater's check against a fake transport, so the outcome depends on just the endpoints,
 * the running version and the canned answers. Each test sets an answer for a URL, builds an
 * updater through the fixture, runs check() to its end and compares the result or the error text.
 * The transport belongs to the fixture and is shared by the updaters a test makes, so its list of
 * requests grows over the whole test. Answers must be set before the check that needs them.
 */
#include "src/host/updater/detail/executable_updater.h"

#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "src/host/updater/updater_facility.h"
#include "tests/support/fake_updater.h"
#include "tests/support/wait.h"
#include "tests/unit/host/updater/updater_fixtures.h"

namespace pelmora_desktop::host {
namespace {

using testing::FakeTransport;
using testing::transfer_failed;

// The updater is faked for the program's side; the fake must stay a complete Updater.
static_assert(!std::is_abstract_v<pelmora_desktop::testing::FakeUpdater>);

// What the configured endpoint must expand to for linux, x86_64 and running version 2.1.3. It has
// to change together with the version given in updater().
constexpr const char* manifest_url = "https://api.pelmora.test/app-update/linux/x86_64/2.1.3";

// The signature "s" is no real one: a check passes it on unjudged, and verification is left to the
// install.
std::string manifest(std::string_view version, std::string_view url) {
  return nlohmann::json{{"version", version}, {"url", url}, {"signature", "s"}}.dump();
}

class CheckTest : public ::testing::Test {
 protected:
  // An updater of this build's configuration, running 2.1.3.
  std::shared_ptr<ExecutableUpdater> updater(std::vector<std::string> endpoints = {}) {
    auto settings = read_updater_settings(
        app_context::facility_entry(app_context::build_app_configuration(), "updater"));
    EXPECT_TRUE(settings.has_value());
    // An empty list keeps the endpoints of the build's configuration, which is how the other tests
    // cover the real URL template.
    if (!endpoints.empty()) settings->endpoints = std::move(endpoints);
    auto created =
        ExecutableUpdater::create({.endpoints = settings->endpoints,
                                   .public_key = settings->public_key,
                                   .current_version = *app_context::parse_semantic_version("2.1.3"),
                                   .executable = "/nonexistent/pelmora"},
                                  transport_);
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and can't be used in a
    // function that returns a value.
    EXPECT_TRUE(created.has_value());
    return created.value_or(nullptr);
  }

  std::expected<std::optional<Update>, UpdateError> check(std::shared_ptr<ExecutableUpdater> u) {
    auto result = ::pelmora_desktop::testing::run_task([u] { return u->check(); });
    // A task that gave no result becomes an error with its own text, so a test comparing messages
    // can't mistake it for a failure of the check.
    if (!result) return std::unexpected(UpdateError{UpdateError::Code::Check, "<no result>"});
    return std::move(*result);
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(CheckTest, AsksForThisBuildsTargetArchitectureAndVersion) {
  transport_->answer(manifest_url, TransportAnswer{204, {}});
  auto result = check(updater());
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // 204 is a success with nothing to offer: the outer expected holds a value and the optional
  // inside it is empty.
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(transport_->requests(), std::vector<std::string>{manifest_url});
}

// By semantic version order 2.1.4-rc.1 is above 2.1.3, since the numbers are compared before the
// pre-release part, while 2.1.3+build.7 equals 2.1.3 because build metadata doesn't count.
TEST_F(CheckTest, OffersOnlyAStrictlyNewerVersion) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {
      {"2.1.3", false},     {"2.1.2", false},         {"2.1.4", true},
      {"2.1.4-rc.1", true}, {"2.1.3+build.7", false}, {"2.2.0", true},
  };
  for (const auto& c : cases) {
    const std::string body = manifest(c.version, "https://updates.pelmora.test/p/pelmora");
    transport_->answer(manifest_url, TransportAnswer{200, body});
    auto result = check(updater());
    ASSERT_TRUE(result.has_value()) << c.version << ": " << result.error().message;
    // Must be an ASSERT: it stops the test before the code below dereferences an empty optional.
    ASSERT_EQ(result->has_value(), c.offered) << c.version;
    if (!c.offered) continue;
    const Update& update = **result;
    EXPECT_EQ(update.current_version, "2.1.3");
    EXPECT_EQ(update.version, c.version);
    EXPECT_EQ(update.download_url, "https://updates.pelmora.test/p/pelmora");
    EXPECT_EQ(update.signature, "s");
    // The texts can be compared byte for byte because the body was itself written by dump(), with
    // the same key order and no spaces.
    EXPECT_EQ(update.raw_json.dump(), body);
  }
}

TEST_F(CheckTest, FailuresNameTheirCause) {
  struct Case {
    const char* name;
    std::expected<TransportAnswer, TransportError> answer;
    const char* error;
  } cases[] = {
      {"404", TransportAnswer{404, "{}"},
       "update manifest request failed with status 404 Not Found"},
      // Redirects are not followed.
      {"302", TransportAnswer{302, {}}, "update manifest request failed with status 302 Found"},
      {"500", TransportAnswer{500, {}},
       "update manifest request failed with status 500 Internal Server Error"},
      {"bad body", TransportAnswer{200, R"({"version":"2.1.4"})"},
       "invalid update manifest: missing field \"url\""},
      {"http package", TransportAnswer{200, manifest("2.1.4", "http://updates.pelmora.test/p")},
       "update package URL is not https: http://updates.pelmora.test/p"},
      {"transport", transfer_failed("Could not resolve host: api.pelmora.test"),
       "update manifest request failed: Could not resolve host: api.pelmora.test"},
  };
  for (const auto& c : cases) {
    transport_->answer(manifest_url, c.answer);
    auto result = check(updater());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().code, UpdateError::Code::Check) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
  // Only manifests were asked for: a package is never fetched by a check.
  for (const auto& url : transport_->requests()) EXPECT_EQ(url, manifest_url);
}

TEST_F(CheckTest, ServerTextIsShownAsAShortExcerpt) {
  // Cut to 299 characters and "…"; control characters and broken UTF-8 become U+FFFD.
  const std::string long_tail(400, 'a');
  auto cut = [](std::string kept) { return kept + "\xE2\x80\xA6"; };
  // In the parser case the brace is column 1, "version" with its quotes ends at column 10 and the
  // colon is 11, so the broken byte is at column 12. Parsing stops there, and the line break after
  // it doesn't reach the message.
  struct Case {
    const char* name;
    std::expected<TransportAnswer, TransportError> answer;
    std::string error;
  } cases[] = {
      {"package URL",
       TransportAnswer{200, manifest("2.1.4", "http://u.test/\n\x1b[31m" + long_tail)},
       cut("update package URL is not https: http://u.test/\xEF\xBF\xBD\xEF\xBF\xBD[31m" +
           std::string(299 - 20, 'a'))},
      {"what the parser read", TransportAnswer{200, "{\"version\":\xff\r\n}"},
       "invalid update manifest: parse error at line 1, column 12: syntax error while parsing "
       "value - invalid literal; last read: '\"version\":\xEF\xBF\xBD'"},
      {"transport text", transfer_failed("reset\r\n" + long_tail),
       cut("update manifest request failed: reset\xEF\xBF\xBD\xEF\xBF\xBD" +
           std::string(299 - 7, 'a'))},
  };
  for (const auto& c : cases) {
    transport_->answer(manifest_url, c.answer);
    auto result = check(updater());
    ASSERT_FALSE(result.has_value()) << c.name;
    EXPECT_EQ(result.error().message, c.error) << c.name;
  }
}

TEST_F(CheckTest, TriesTheEndpointsInOrderUntilOneAnswers) {
  transport_->answer("https://a.test/2.1.3", transfer_failed("refused"));
  transport_->answer("https://b.test/2.1.3", TransportAnswer{204, {}});
  auto result =
      check(updater({"https://a.test/{{current_version}}", "https://b.test/{{current_version}}",
                     "https://c.test/{{current_version}}"}));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  EXPECT_FALSE(result->has_value());
  // Comparing the whole list proves both the order and the stop: b.test's 204 counts as an answer,
  // so c.test isn't asked.
  EXPECT_EQ(transport_->requests(),
            (std::vector<std::string>{"https://a.test/2.1.3", "https://b.test/2.1.3"}));

  // When none answers, the last one's failure is the check's.
  transport_->answer("https://b.test/2.1.3", TransportAnswer{503, {}});
  // The order is reversed so that the two failures can be told apart: b.test now gives a 503
  // first, and a.test, still refusing, comes last and supplies the message.
  result =
      check(updater({"https://b.test/{{current_version}}", "https://a.test/{{current_version}}"}));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message, "update manifest request failed: refused");
}

}  // namespace
}  // namespace pelmora_desktop::host
