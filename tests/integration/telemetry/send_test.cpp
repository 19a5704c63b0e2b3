// One payload at a time against the collector's stand-in over https, as the program sends them.
#include "src/telemetry/send.h"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <pelmora/build_settings.h>
#include "src/base/log/log.h"
#include "src/telemetry/payloads.h"
#include "src/telemetry/telemetry.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/standin/collector.h"

namespace pelmora_desktop::telemetry {
namespace {

using ::pelmora_desktop::test_support::standin::CollectorRequest;
using ::pelmora_desktop::test_support::standin::CollectorStandin;
using ::pelmora_desktop::testing::LogCapture;
using ::pelmora_desktop::testing::LogRecord;

// Sixteen ASCII letters, made per call: a key the collector does not know.
std::string random_key() {
  // The distribution's range is closed at both ends, so the upper bound is size() - 1: with 52
  // letters it draws 0 to 51, and 52 would index past the end.
  constexpr std::string_view letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  std::random_device device;
  std::uniform_int_distribution<std::size_t> pick(0, letters.size() - 1);
  std::string key;
  for (int i = 0; i < 16; ++i) key += letters[pick(device)];
  return key;
}

// Every field is a fixed value, so two calls build equal payloads and a test can encode its own
// copy to compare with the body that arrived.
nlohmann::json sample_payload() {
  return exception_payload(
      TelemetryContext{"2.1.3", "00010203-0405-4607-8809-0a0b0c0d0e0f", std::nullopt, "windows"},
      crash_type, "boom @ src/a.cpp:1:2", "frame 0\nframe 1", "2026-12-17T05:20:29.750Z");
}

// Each test gets its own log folder, collector and log capture. The folder is a member, so it
// exists before SetUp opens the log file in it. It is also declared last and therefore destroyed
// first, which is why TearDown stops the collector and ends the capture explicitly beforehand.
class CollectorSend : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log::init({folder_.path() / "Pelmora.log"}).has_value());
    auto started = CollectorStandin::start(key);
    // A fatal failure here skips the test body but not TearDown, which then finds `collector`
    // still null; hence the check there.
    ASSERT_TRUE(started.has_value()) << started.error().message;
    collector = std::move(*started);
    logs.emplace(std::vector<std::string_view>{"pelmora_desktop::telemetry"});
  }
  void TearDown() override {
    if (collector) collector->stop();
    logs.reset();
  }
  // Valid only once SetUp has succeeded, since it dereferences `collector`.
  TelemetrySettings settings() const { return {collector->url(), key}; }
  std::string log_file() const {
    // Lines still buffered by the logger would be missing from the file, and a search for
    // something that must be absent would then pass for the wrong reason.
    log::flush();
    return ::pelmora_desktop::testing::read_file(folder_.path() / "Pelmora.log");
  }

  // The build's own key, which the test build made when it was configured.
  std::string key{build_settings::collector_key};
  std::unique_ptr<CollectorStandin> collector;
  // Optional so that capturing can begin at the end of SetUp and end in TearDown, not with the
  // fixture's own lifetime.
  std::optional<LogCapture> logs;

 private:
  ::pelmora_desktop::testing::TempFolder folder_{"pelmora-telemetry-send"};
};

struct AnswerCase {
  std::string_view name;
  std::optional<int> status;       // none: the collector never answers
  std::vector<std::string> lines;  // a line ending in "*" is a prefix
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AnswerCase; failures then show the case's name.
void PrintTo(const AnswerCase& c, std::ostream* out) {
  *out << c.name;
}

class CollectorAnswers : public CollectorSend, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(CollectorAnswers, AreLoggedOnlyWhenTheSendFailed) {
  const AnswerCase& c = GetParam();
  if (c.status) {
    collector->answer_with(*c.status);
  } else {
    collector->stall();
  }
  send_payload(settings(), sample_payload());  // a stalled collector ends it through the timeout
  collector->release();

  // Exactly one request in every case, failures included: a send that retried after a 500 or a
  // timeout would fail here.
  ASSERT_EQ(collector->requests().size(), 1u);
  const auto records = logs->records();
  // Fatal on purpose: the loop indexes `c.lines` by the record's position, so the sizes have to
  // agree first. For 204 and 200 both are zero and the loop does not run.
  ASSERT_EQ(records.size(), c.lines.size()) << ::testing::PrintToString(records);
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(records[i].level, spdlog::level::warn);
    if (c.lines[i].ends_with('*')) {
      // The star is cut off before comparing, so "failed to send payload: *" accepts any text
      // after the colon and space.
      EXPECT_TRUE(records[i].message.starts_with(c.lines[i].substr(0, c.lines[i].size() - 1)))
          << records[i];
    } else {
      EXPECT_EQ(records[i].message, c.lines[i]);
    }
  }
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, CollectorAnswers,
    ::testing::Values(
        AnswerCase{"no_content", 204, {}}, AnswerCase{"ok", 200, {}},
        AnswerCase{"server_error",
                   500,
                   {"telemetry: collector returned status 500 Internal Server Error"}},
        AnswerCase{
            "unavailable", 503, {"telemetry: collector returned status 503 Service Unavailable"}},
        AnswerCase{"stalled", std::nullopt, {"telemetry: failed to send payload: *"}}),
    [](const auto& test) { return std::string(test.param.name); });

// Only the header's side is lowered, so the names listed here must be lower case: "Host" matches
// "host". Lengths must agree too, so "accept-encoding" does not pass as "accept".
bool is_libcurls_own(const std::pair<std::string, std::string>& header) {
  for (std::string_view name : {"host", "accept", "content-length"}) {
    if (std::ranges::equal(header.first, name,
                           [](char a, char b) { return std::tolower(a) == b; })) {
      return true;
    }
  }
  return false;
}

TEST_F(CollectorSend, PostsTheEncodedPayloadWithExactlyTheTwoHeadersInOrder) {
  const nlohmann::json payload = sample_payload();
  send_payload(settings(), payload);

  const auto requests = collector->requests();
  ASSERT_EQ(requests.size(), 1u);
  const CollectorRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.target, "/collect");
  EXPECT_EQ(request.body, encode_payload(payload));
  EXPECT_EQ(request.header("host"), "collector.pelmora.test");
  // libcurl can add "Expect: 100-continue" to a POST by itself; it must not appear here.
  EXPECT_EQ(request.header("expect"), std::nullopt);

  std::vector<std::pair<std::string, std::string>> own;
  std::ranges::copy_if(request.headers, std::back_inserter(own),
                       [](const auto& header) { return !is_libcurls_own(header); });
  // Compares names, values and order at once, so an additional header such as a user agent would
  // also fail it.
  EXPECT_EQ(own, (std::vector<std::pair<std::string, std::string>>{
                     {"content-type", "application/json"}, {"x-api-key", key}}));
  EXPECT_TRUE(logs->records().empty()) << ::testing::PrintToString(logs->records());
}

TEST_F(CollectorSend, TheKeyReachesTheCollectorButNeverTheLog) {
  collector->answer_with(500);  // so that the send writes a line
  send_payload(settings(), sample_payload());
  send_payload({collector->url(), random_key()}, sample_payload());  // the stand-in checks it

  const auto requests = collector->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("x-api-key"), key);
  // Read once after both sends, so the search for the key covers the lines of both failures.
  const std::string file = log_file();
  EXPECT_NE(file.find("telemetry: collector returned status 500 Internal Server Error"),
            std::string::npos)
      << file;
  EXPECT_NE(file.find("telemetry: collector returned status 401 Unauthorized"), std::string::npos)
      << file;
  EXPECT_EQ(file.find(key), std::string::npos) << file;
}

TEST_F(CollectorSend, ACrashReportReachesTheCollectorBeforeTheHandlerGoesOn) {
  Telemetry telemetry(settings());
  telemetry.report_crash("boom", std::source_location::current());

  // Waited for: the request has been answered by the time the report returns.
  const auto requests = collector->requests();
  ASSERT_EQ(requests.size(), 1u);
  // Both parse() and at() throw on a malformed body or a missing field, which GoogleTest reports
  // as a failure of this test.
  const auto payload = nlohmann::json::parse(requests[0].body);
  EXPECT_EQ(payload.at("exceptions").at(0).at("type"), "NativeCrash");
  EXPECT_TRUE(logs->records().empty()) << ::testing::PrintToString(logs->records());
}

}  // namespace
}  // namespace pelmora_desktop::telemetry
