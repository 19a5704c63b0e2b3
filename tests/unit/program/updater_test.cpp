// The program's side of an update check on the fake host: every log line and dialog of a check and
// an installation, the user's answer, and checks that run side by side.
#include "src/updater.h"

#include <chrono>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_app.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace pelmora_desktop {
namespace {

using host::MessageDialogRequest;
using host::UpdateError;
using spdlog::level::err;
using spdlog::level::info;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testing::FakeApp;
using ::testing::IsEmpty;
using testing::LogCapture;
using testing::LogRecord;
using testing::wait_until;

constexpr const char* target = "pelmora_desktop::updater";
// The versions repeat those of update_214, so the two have to be changed together.
const std::string offered_text =
    "新しいバージョン 2.1.4 が利用可能です。\n現在のバージョン: "
    "2.1.3\n\nダウンロードしてインストールしますか？";

LogRecord line(spdlog::level::level_enum level, std::string message) {
  return LogRecord{target, level, std::move(message)};
}

// Returned by value, so a case can alter its copy, as the long version below does, without
// touching the others.
host::Update update_214() {
  return host::Update{.current_version = "2.1.3",
                      .version = "2.1.4",
                      .download_url = "https://updates.pelmora.test/packages/pelmora-2.1.4",
                      .signature = "sig",
                      .raw_json = {}};
}

// The parts of a dialog request that the tests compare. The defaulted operator== is what lets the
// matchers check whole dialogs at once.
struct Dialog {
  std::string title;
  std::string message;
  MessageDialogRequest::Kind kind;
  MessageDialogRequest::Buttons buttons;
  bool operator==(const Dialog&) const = default;
};

// Keeps the order of the requests, answered ones included. The installation test relies on that:
// the offer comes first and an error dialog second.
std::vector<Dialog> dialogs(FakeApp& app) {
  std::vector<Dialog> out;
  for (const auto& r : app.fake_dialogs().message_requests()) {
    out.push_back({r.title, r.message, r.kind, r.buttons});
  }
  return out;
}

Dialog error_dialog(std::string message) {
  return {"更新エラー", std::move(message), MessageDialogRequest::Kind::Error,
          MessageDialogRequest::Buttons::Ok};
}

class UpdaterProgramTest : public ::testing::Test {
 protected:
  // Runs one check to its end.
  void check() { check_for_updates(app_).wait(); }

  // Declared before app_, so it is set up first and destroyed last, and still captures what is
  // logged while app_ is torn down.
  LogCapture log_{{target}};
  FakeApp app_;
};

TEST_F(UpdaterProgramTest, ChecksThatEndInADialog) {
  struct Case {
    const char* name;
    std::function<void(FakeApp&)> set_up;
    std::vector<LogRecord> lines;
    Dialog dialog;
  };
  const Case cases[] = {
      {"no updater",
       [](FakeApp& app) {
         // Replaces the source of updaters by one that fails. No updater is ever made, so this
         // case expects no "check" among the calls.
         app.set_updater_source([] {
           return std::expected<std::shared_ptr<host::Updater>, UpdateError>(std::unexpected(
               UpdateError{UpdateError::Code::Setup, "no update endpoint configured"}));
         });
       },
       {line(err, "Failed to initialize updater: no update endpoint configured")},
       error_dialog("更新の確認に失敗しました: no update endpoint configured")},
      {"check failed",
       [](FakeApp& app) {
         app.fake_updater().check_answer = std::unexpected(UpdateError{
             UpdateError::Code::Check, "update manifest request failed with status 404 Not Found"});
       },
       {line(err,
             "Failed to check for updates: update manifest request failed with status 404 Not "
             "Found")},
       error_dialog(
           "更新の確認に失敗しました: update manifest request failed with status 404 Not Found")},
      {"no update",
       [](FakeApp&) {},
       {line(info, "No update available (current: 2.1.3)")},
       {"更新を確認", "お使いのバージョン (2.1.3) は最新です。", MessageDialogRequest::Kind::Info,
        MessageDialogRequest::Buttons::Ok}},
      {"an update",
       [](FakeApp& app) { app.fake_updater().check_answer = update_214(); },
       {line(info, "Update available: 2.1.3 -> 2.1.4")},
       {"更新を確認", offered_text, MessageDialogRequest::Kind::Info,
        MessageDialogRequest::Buttons::OkCancel}},
      // The version is the server's text: shown and logged cut short.
      {"a long version",
       [](FakeApp& app) {
         host::Update update = update_214();
         // The version has 6 + 400 = 406 characters. What is shown keeps the first 299, which are
         // "2.1.4-" and 293 times x, and adds an ellipsis, making 300. The log line and the dialog
         // must both use the short form.
         update.version = "2.1.4-" + std::string(400, 'x');
         app.fake_updater().check_answer = update;
       },
       {line(info, "Update available: 2.1.3 -> 2.1.4-" + std::string(293, 'x') + "\u2026")},
       {"更新を確認",
        "新しいバージョン 2.1.4-" + std::string(293, 'x') +
            "\u2026 が利用可能です。\n現在のバージョン: "
            "2.1.3\n\nダウンロードしてインストールしますか？",
        MessageDialogRequest::Kind::Info, MessageDialogRequest::Buttons::OkCancel}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({target});
    FakeApp app;
    c.set_up(app);
    // The future is ready once the dialog has been requested, and does not wait for the user's
    // answer. With no one to press a button here, waiting for an answer would block forever.
    check_for_updates(app).wait();
    EXPECT_THAT(log.records(), ElementsAreArray(c.lines));
    EXPECT_THAT(dialogs(app), ElementsAre(c.dialog));
    // The fixture's own app_ plays no part here: calls are read from this case's app, so "check"
    // must appear exactly once.
    EXPECT_THAT(
        app.fake_updater().calls(),
        ElementsAreArray(std::string(c.name) == "no updater" ? std::vector<std::string>{}
                                                             : std::vector<std::string>{"check"}));
  }
}

TEST_F(UpdaterProgramTest, CancelAndAClosedDialogStartNothingAndLogNothing) {
  app_.fake_updater().check_answer = update_214();
  check();
  // The check has ended with its dialog still open.
  ASSERT_EQ(app_.fake_dialogs().pending_messages(), 1u);
  // FakeDialogs reports Cancel and a dialog closed otherwise alike, as the host does: not
  // confirmed.
  ASSERT_TRUE(app_.fake_dialogs().answer_message(false));
  // Nothing happens that could be waited for, so a fixed pause gives an unwanted installation time
  // to show itself before the calls and the log are read.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_THAT(app_.fake_updater().calls(), ElementsAre("check"));
  EXPECT_THAT(log_.records(), ElementsAre(line(info, "Update available: 2.1.3 -> 2.1.4")));
  EXPECT_FALSE(app_.restart_requested());
}

// Each case sets up a download, confirms the offer and follows the installation to its end.
// Success ends in a restart without a further dialog; any failure ends in one log line and one
// error dialog, and the program keeps running.
TEST_F(UpdaterProgramTest, InstallationsAfterAConfirmation) {
  struct Case {
    const char* name;
    std::function<void(testing::FakeUpdater&)> set_up;
    std::vector<LogRecord> lines;  // after "Update available"
    bool restarted;
  };
  const std::string signature_error =
      "signature verification failed: the signature does not match the package";
  const Case cases[] = {
      {"announced length",
       [](testing::FakeUpdater& u) {
         // The sizes of the pieces as they arrive. The log gives the running total, so 3 and 5 are
         // logged as 3 and then 8, next to the announced length.
         u.pieces = {3, 5};
         u.content_length = 8;
       },
       {line(info, "Downloaded 3 of Some(8)"), line(info, "Downloaded 8 of Some(8)"),
        line(info, "Download complete, installing update"),
        line(info, "Update installed, restarting app")},
       true},
      {"no length",
       [](testing::FakeUpdater& u) {
         // With no announced length the total is logged against None: 4096, then 4096 + 10 = 4106.
         u.pieces = {4096, 10};
       },
       {line(info, "Downloaded 4096 of None"), line(info, "Downloaded 4106 of None"),
        line(info, "Download complete, installing update"),
        line(info, "Update installed, restarting app")},
       true},
      {"bad signature",
       [&](testing::FakeUpdater& u) {
         // The error comes from the installing step, after the whole package has arrived, so the
         // download lines still precede it.
         u.pieces = {7};
         u.install_answer =
             std::unexpected(UpdateError{UpdateError::Code::Signature, signature_error});
       },
       {line(info, "Downloaded 7 of None"), line(info, "Download complete, installing update"),
        line(err, "Failed to install update: " + signature_error)},
       false},
      {"package refused",
       [](testing::FakeUpdater& u) {
         // Refused before the first piece, so neither a "Downloaded" line nor "Download complete"
         // may appear.
         u.download_refusal =
             UpdateError{UpdateError::Code::Download,
                         "update package request failed with status 404 Not Found"};
       },
       {line(err,
             "Failed to install update: update package request failed with status 404 Not Found")},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log({target});
    FakeApp app;
    app.fake_updater().check_answer = update_214();
    c.set_up(app.fake_updater());
    check_for_updates(app).wait();
    // Confirming starts the installation in the background and gives the test no future to wait
    // on, hence the polling below.
    ASSERT_TRUE(app.fake_dialogs().answer_message(true));
    std::vector<LogRecord> expected{line(info, "Update available: 2.1.3 -> 2.1.4")};
    expected.insert(expected.end(), c.lines.begin(), c.lines.end());
    // The last line comes just before the restart or the error dialog: wait for that too.
    wait_until([&] {
      // A restart shows as an exit code. A failure shows as a second dialog, since the offer
      // already counts as the first.
      const bool ended = c.restarted ? !app.exit_codes().empty() : dialogs(app).size() >= 2;
      return log.records().size() >= expected.size() && ended;
    });
    EXPECT_THAT(log.records(), ElementsAreArray(expected));
    EXPECT_THAT(app.fake_updater().calls(), ElementsAre("check", "download_and_install 2.1.4"));
    EXPECT_EQ(app.restart_requested(), c.restarted);
    // A restart also goes through an exit with code 0, so the request and the code are checked
    // together.
    EXPECT_EQ(app.exit_codes(), c.restarted ? std::vector<int>{0} : std::vector<int>{});
    auto shown = dialogs(app);
    ASSERT_FALSE(shown.empty());
    if (c.restarted) {
      EXPECT_EQ(shown.size(), 1u);
    } else {
      ASSERT_EQ(shown.size(), 2u);
      // The dialog repeats the reason from the log behind a heading of its own. Cutting the 26
      // characters of "Failed to install update: " off the last expected line leaves that reason.
      EXPECT_EQ(shown[1], error_dialog("更新のインストールに失敗しました: " +
                                       expected.back().message.substr(
                                           std::string("Failed to install update: ").size())));
    }
  }
}

TEST_F(UpdaterProgramTest, ChecksSideBySideEachShowTheirOwnDialog) {
  app_.fake_updater().check_answer = update_214();
  // Both checks are started before either is waited for, so a second check must neither be turned
  // away nor wait for the first one's dialog.
  auto first = check_for_updates(app_);
  auto second = check_for_updates(app_);
  first.wait();
  second.wait();
  EXPECT_EQ(app_.fake_dialogs().pending_messages(), 2u);
  // Confirming one installs that one only.
  ASSERT_TRUE(app_.fake_dialogs().answer_message(true));
  wait_until([&] { return app_.restart_requested(); });
  // Two checks but one installation: the answer belongs to a single dialog, and the other stays
  // open, as the count below confirms.
  EXPECT_THAT(app_.fake_updater().calls(),
              ElementsAre("check", "check", "download_and_install 2.1.4"));
  EXPECT_EQ(app_.fake_dialogs().pending_messages(), 1u);
}

TEST_F(UpdaterProgramTest, AnUpdaterThatCannotBeMadeForTheInstallationIsAnInstallFailure) {
  // The installation asks the source for an updater again, so this can fail even after a check
  // that went well.
  app_.set_updater_source([] {
    return std::expected<std::shared_ptr<host::Updater>, UpdateError>(
        std::unexpected(UpdateError{UpdateError::Code::Setup, "no update endpoint configured"}));
  });
  // Called directly, as if the user had confirmed. Going through check_for_updates would end at
  // the check, since the same source would already fail there.
  on_update_dialog_result(true, app_, update_214());
  // The error dialog follows the log line: wait for both.
  wait_until([&] { return !log_.records().empty() && !dialogs(app_).empty(); });
  // The same Setup error is worded "Failed to initialize updater" during a check. Here it has to
  // read as a failed installation, because that is what the user asked for.
  EXPECT_THAT(log_.records(),
              ElementsAre(line(err, "Failed to install update: no update endpoint configured")));
  EXPECT_THAT(
      dialogs(app_),
      ElementsAre(error_dialog("更新のインストールに失敗しました: no update endpoint configured")));
}

}  // namespace
}  // namespace pelmora_desktop
