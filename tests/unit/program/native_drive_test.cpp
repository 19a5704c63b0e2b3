// The program's own page commands, as the host hands them over.
#include "src/native_drive.h"

#include <gtest/gtest.h>

#include <mutex>

#include "src/telemetry_seam.h"
#include "tests/support/fake_app.h"
#include "tests/unit/program/native_drive_fixtures.h"

namespace pelmora_desktop {
namespace {

using nlohmann::ordered_json;

// Drives invoke_handler with hand-built host invocations and checks both its return value, which
// says whether the command was taken, and the answer the page would get. Each call has its own
// AnswerSlot, whose responder fulfils a promise that the test then waits on. The fixture installs
// a reporter that files shell error reports in a shared record, so a test can compare the answer
// with what was reported. The last test works without a reporter and expects the same answer.
const ordered_json macos_only = ordered_json(std::string(macos_only_message));
const ordered_json signed_out =
    ordered_json::parse(R"({"authenticated":false,"email":null,"expires_at":null})");

// Both sides are built from ordered_json here, so it is the std::unexpected wrapper in rejected()
// that puts a value on the error side; a bare value becomes a success.
host::PageAnswer resolved(ordered_json value) {
  return host::PageAnswer(std::move(value));
}
host::PageAnswer rejected(ordered_json value) {
  return std::unexpected(std::move(value));
}

// The mutex covers the push in the reporter as well as the copy in reports(), so a report may
// arrive from another thread.
struct RecordedReports {
  std::mutex mutex;
  std::vector<ShellErrorReport> reports;
};

class InvokeHandler : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reporter captures the shared pointer and not the fixture, so a copy of it that outlives
    // the test still writes to live memory.
    set_shell_error_reporter([reports = reports_](ShellErrorReport report) {
      std::scoped_lock lock(reports->mutex);
      reports->reports.push_back(std::move(report));
    });
  }
  // Undoes SetUp; otherwise later tests in this process would go on filing into this test's
  // record.
  void TearDown() override { set_shell_error_reporter({}); }

  // Hands out a copy made under the lock, which stays as it was while later calls add to the
  // record.
  std::vector<ShellErrorReport> reports() {
    std::scoped_lock lock(reports_->mutex);
    return reports_->reports;
  }

  testing::FakeApp app_;
  std::shared_ptr<RecordedReports> reports_ = std::make_shared<RecordedReports>();
};

// `answer`: none when the handler must leave the call to the host.
struct CommandCase {
  // A std::string and not a char pointer, because one case has a NUL inside its name.
  std::string command;
  nlohmann::json arguments;
  std::optional<host::PageAnswer> answer;
};

// The near misses after the twelve commands show that names match whole and exactly: another case,
// a trailing space and a missing letter are all left to the host. "native_auth_status" has 18
// characters, so a length of 19 keeps the NUL after it, and a comparison that stopped at the NUL
// would wrongly take the call.
TEST_F(InvokeHandler, AnswersItsTwelveCommandsAndNothingElse) {
  const nlohmann::json no_args = nlohmann::json::object();
  const nlohmann::json some_args = {{"path", "/x"}, {"id", 3}};
  const std::vector<CommandCase> cases = {
      {"native_login", no_args, rejected(macos_only)},
      {"native_login", some_args, rejected(macos_only)},
      {"native_logout", no_args, resolved(nullptr)},
      {"native_auth_status", no_args, resolved(signed_out)},
      {"native_auth_status", some_args, resolved(signed_out)},
      {"native_get_browser_state", no_args, rejected(macos_only)},
      {"native_create_folder", some_args, rejected(macos_only)},
      {"native_delete_file", no_args, rejected(macos_only)},
      {"native_delete_folder", no_args, rejected(macos_only)},
      {"native_download_file", some_args, rejected(macos_only)},
      {"native_pick_upload", no_args, rejected(macos_only)},
      {"native_open_share_link", nlohmann::json("not even an object"), rejected(macos_only)},
      {"test_notification", some_args, resolved(nullptr)},
      {"report_shell_error", {{"message", "boom"}}, resolved(nullptr)},
      {"Native_login", no_args, std::nullopt},
      {"native_login ", no_args, std::nullopt},
      {"native_logi", no_args, std::nullopt},
      {std::string("native_auth_status\0", 19), no_args, std::nullopt},
      {"plugin:window|title", no_args, std::nullopt},
      {"", no_args, std::nullopt},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.command);
    testing::AnswerSlot slot;
    host::Invocation invocation{.command = c.command,
                                .arguments = c.arguments,
                                .window_label = "main",
                                .webview_label = "main",
                                .grants = {},
                                .app = &app_,
                                .responder = slot.responder()};
    const bool handled = invoke_handler(invocation);
    // A mismatch must stop the test here: for a call that was taken unexpectedly, the code below
    // would read an expected answer the case does not have.
    ASSERT_EQ(handled, c.answer.has_value());
    if (!handled) {
      EXPECT_FALSE(invocation.responder.answered());  // still the host's to answer
      EXPECT_FALSE(slot.ready());
      continue;
    }
    // An answer may come later from a runtime task, so this waits, while the branch above only
    // looks.
    auto answer = slot.wait();
    ASSERT_TRUE(answer.has_value()) << "no answer by the deadline";
    EXPECT_EQ(*answer, *c.answer);
    if (answer->has_value() && c.command == "native_auth_status") {
      // The keys keep their documented order on the wire.
      EXPECT_EQ(answer->value().dump(),
                R"({"authenticated":false,"email":null,"expires_at":null})");
    }
  }
}

TEST_F(InvokeHandler, TestNotificationShowsItsFixedTexts) {
  testing::AnswerSlot slot;
  host::Invocation invocation{
      .command = "test_notification", .app = &app_, .responder = slot.responder()};
  ASSERT_TRUE(invoke_handler(invocation));
  // Read before the answer is awaited, so the notification must have been shown by the time
  // invoke_handler returns.
  auto shown = app_.fake_notifications().shown();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "Pelmora Desktop");
  EXPECT_EQ(shown[0].body, "デバッグコマンドからのテスト通知です。");
  // wait() gives an optional, so a missing answer fails this comparison too.
  EXPECT_EQ(slot.wait(), host::PageAnswer(ordered_json(nullptr)));
}

struct ReportCase {
  std::string name;
  nlohmann::json arguments;
  std::optional<ShellErrorReport> report;  // none: rejected, nothing reported
};

// The message must be a string but may be empty. A stack or page that is missing or null counts as
// not given, while one of the wrong type rejects the whole call. Further keys such as "x" are
// ignored.
TEST_F(InvokeHandler, ReportShellErrorReadsItsThreeArguments) {
  using nlohmann::json;
  const std::vector<ReportCase> cases = {
      {"message only", {{"message", "boom"}}, ShellErrorReport{"boom", {}, {}}},
      {"null stack and page",
       {{"message", "boom"}, {"stack", nullptr}, {"page", nullptr}},
       ShellErrorReport{"boom", {}, {}}},
      {"all three",
       {{"message", "boom"}, {"stack", "at f (a.js:1)"}, {"page", "/index.html"}, {"x", 1}},
       ShellErrorReport{"boom", "at f (a.js:1)", "/index.html"}},
      {"empty message", {{"message", ""}}, ShellErrorReport{"", {}, {}}},
      {"message missing", {{"stack", "s"}}, std::nullopt},
      {"message null", {{"message", nullptr}}, std::nullopt},
      {"message a number", {{"message", 42}}, std::nullopt},
      {"stack a number", {{"message", "boom"}, {"stack", 1}}, std::nullopt},
      {"page an object", {{"message", "boom"}, {"page", json::object()}}, std::nullopt},
      {"arguments an array", json::array({"boom"}), std::nullopt},
      {"arguments null", json(nullptr), std::nullopt},
  };
  for (const ReportCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The fixture lives through the whole table and its record keeps growing, so each case is
    // measured against its own start: the third one goes from 2 reports to 3.
    const std::size_t before = reports().size();
    testing::AnswerSlot slot;
    host::Invocation invocation{.command = "report_shell_error",
                                .arguments = c.arguments,
                                .app = &app_,
                                .responder = slot.responder()};
    // Bad arguments still count as handled; true means the command was taken, not that it
    // succeeded.
    ASSERT_TRUE(invoke_handler(invocation));
    ASSERT_TRUE(slot.ready());  // answered at once, on the calling thread
    auto answer = slot.wait();
    auto after = reports();
    if (c.report) {
      EXPECT_EQ(*answer, host::PageAnswer(ordered_json(nullptr)));
      ASSERT_EQ(after.size(), before + 1);
      EXPECT_EQ(after.back().message, c.report->message);
      EXPECT_EQ(after.back().stack, c.report->stack);
      EXPECT_EQ(after.back().page, c.report->page);
    } else {
      ASSERT_FALSE(answer->has_value());
      ASSERT_TRUE(answer->error().is_string());
      // Only the command name is looked for, which leaves the rest of the wording free.
      EXPECT_NE(answer->error().get<std::string>().find("report_shell_error"), std::string::npos);
      EXPECT_EQ(after.size(), before);
    }
  }
}

// A plain TEST, since the InvokeHandler fixture would install a reporter in SetUp.
TEST(TelemetrySeam, DropsReportsWhileNoReporterIsInstalled) {
  // Cleared here as well, so the result does not depend on which tests ran earlier.
  set_shell_error_reporter({});
  testing::FakeApp app;
  testing::AnswerSlot slot;
  host::Invocation invocation{.command = "report_shell_error",
                              .arguments = {{"message", "boom"}},
                              .app = &app,
                              .responder = slot.responder()};
  ASSERT_TRUE(invoke_handler(invocation));
  EXPECT_EQ(slot.wait(), host::PageAnswer(ordered_json(nullptr)));
}

}  // namespace
}  // namespace pelmora_desktop
