// The texts of upload notifications and the warn line of a notification that could not be shown.
#include "src/notifications.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "src/base/log/log.h"
#include "tests/support/fake_app.h"
#include "tests/support/files.h"
#include "tests/unit/program/shown_notifications.h"

namespace pelmora_desktop {
namespace {

using testing::FakeApp;
using testing::read_file;
using testing::TempFolder;

using notification_test::Shown;
using notification_test::shown;

// Checks the texts of upload notifications and what reaches the log when one cannot be shown. Both
// tests walk a table in which each case sends through a fresh FakeApp, then compare the titles and
// bodies the fake was asked to show with the expected ones. The second test also directs the log
// to a temporary file and looks at what each case added to it.
TEST(DesktopUploadNotifier, BuildsEachTextFromItsArguments) {
  struct Case {
    const char* what;
    std::function<void(upload::UploadNotifier&)> call;
    Shown expected;
  };
  const std::vector<Case> cases = {
      {"completed never shows the share URL",
       [](auto& n) { n.upload_completed("報告書.pdf", "https://share.pelmora.test/abc"); },
       {"アップロード完了", "報告書.pdf のアップロードが完了しました"}},
      {"failed joins name and message",
       [](auto& n) { n.upload_failed("a.txt", "presign request failed with status 500 Boom"); },
       {"アップロード失敗", "a.txt: presign request failed with status 500 Boom"}},
      {"failed with an empty message keeps the separator",
       [](auto& n) { n.upload_failed("a.txt", ""); },
       {"アップロード失敗", "a.txt: "}},
      {"progress of twelve",
       [](auto& n) { n.upload_progress(12); },
       {"アップロード中", "12 件のファイルをアップロードしています..."}},
      {"progress of one archive",
       [](auto& n) { n.upload_progress(1); },
       {"アップロード中", "1 件のファイルをアップロードしています..."}},
      {"progress without digit grouping",
       [](auto& n) { n.upload_progress(1234567); },
       {"アップロード中", "1234567 件のファイルをアップロードしています..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    DesktopUploadNotifier notifier(app);
    c.call(notifier);
    // Comparing with a list of one also fails when nothing or a second notification was shown.
    EXPECT_EQ(shown(app), std::vector<Shown>{c.expected});
  }
}

TEST(SendOsNotification, ShowsWhatItIsGivenAndLogsOnlyAFailureAtWarn) {
  struct Case {
    const char* what;
    const char* failure;  // the notification server's refusal; none when it shows
    std::function<void(FakeApp&)> send;
    Shown expected;
    const char* logged;  // the whole line, or none
  };
  const std::vector<Case> cases = {
      {"shown, and nothing logged",
       nullptr,
       [](FakeApp& app) {
         send_os_notification(app, "アップロード完了", "a.txt のアップロードが完了しました");
       },
       {"アップロード完了", "a.txt のアップロードが完了しました"},
       nullptr},
      {"a failure with an empty body",
       "no server",
       [](FakeApp& app) { send_os_notification(app, "t", ""); },
       {"t", ""},
       "[WARN][pelmora_desktop::notification] failed to send OS notification: no server\n"},
      {"a failure of an upload notification goes no further",
       "no notification server",
       [](FakeApp& app) { DesktopUploadNotifier(app).upload_progress(2); },
       {"アップロード中", "2 件のファイルをアップロードしています..."},
       "[WARN][pelmora_desktop::notification] failed to send OS notification: "
       "no notification server\n"},
  };
  TempFolder dir;
  const auto log_file = dir.path() / "logs/Pelmora.log";
  ASSERT_TRUE(log::init({.file = log_file, .to_stdout = false}).has_value());
  std::size_t seen = 0;  // what earlier cases wrote to the log
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    // Set before the send, so that the fake refuses this very notification; the other cases keep
    // its default outcome.
    if (c.failure) {
      app.fake_notifications().set_outcome(std::unexpected(
          host::NotificationError{host::NotificationError::Code::ShowFailed, c.failure}));
    }
    c.send(app);
    // The fake records a refused notification too, so the text is checked in the failure cases as
    // well.
    EXPECT_EQ(shown(app), std::vector<Shown>{c.expected});

    // The file is read right after this, so lines still on their way must be written out first.
    log::flush();
    const std::string log = read_file(log_file);
    // substr throws when its start lies past the end, so a log that shrank has to stop the test
    // here.
    ASSERT_GE(log.size(), seen);
    const std::string written = log.substr(seen);
    // Moved on before the early continue below, so that no case counts the lines of an earlier
    // one.
    seen = log.size();
    if (!c.logged) {
      EXPECT_EQ(written, "");
      continue;
    }
    // The line's time stamp is the log's own business.
    EXPECT_NE(written.find(c.logged), std::string::npos) << written;
    // The first line break must also be the last character, which allows one line only. Two lines
    // of 10 characters each would give 9 on the left and 19 on the right.
    EXPECT_EQ(written.find('\n'), written.size() - 1) << "one line: " << written;
  }
}

}  // namespace
}  // namespace pelmora_desktop
