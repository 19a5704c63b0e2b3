// The texts of upload notifications and the warn line of a notification that could not be shown.
#include "src/notifications.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "src/base/log/log.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_upload_services.h"
#include "tests/unit/notification/shown_notifications.h"

namespace pelmora_desktop {
namespace {

using testing::FakeApp;

using notification_test::Shown;
using notification_test::shown;

// Each case makes one call on a new notifier and expects exactly one notification, so an extra one
// fails as surely as a wrong text.
TEST(DesktopUploadNotifier, BuildsEachTextFromItsArguments) {
  struct Case {
    const char* what;
    std::function<void(upload::UploadNotifier&)> call;
    Shown expected;
  };
  // The count goes into the text as plain digits: 1234567 stays "1234567" with no separators, and
  // 1 takes the same wording as 12. The failure body is name, colon, space and message, even when
  // the message is empty.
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
    EXPECT_EQ(shown(app), std::vector<Shown>{c.expected});
  }
}

// Gives an empty string when the file cannot be opened, so a log that was never written shows up
// as a missing line.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SendOsNotification, AFailureIsLoggedAtWarnAndGoesNoFurther) {
  upload::testing::ScratchDir dir;
  const auto log_file = dir.path() / "logs/Pelmora.log";
  ASSERT_TRUE(log::init({.file = log_file, .to_stdout = false}).has_value());
  FakeApp app;
  // Set before the send, because the fake answers with whatever outcome it holds at that moment.
  app.fake_notifications().set_outcome(std::unexpected(host::NotificationError{
      host::NotificationError::Code::ShowFailed, "no notification server"}));
  DesktopUploadNotifier notifier(app);
  notifier.upload_progress(2);
  // Pushes the line out to the file before it is opened for reading.
  log::flush();
  const std::string log = read_file(log_file);
  // The closing "\n" pins the end of the line: nothing may follow the host's message.
  EXPECT_NE(log.find("[WARN][pelmora_desktop::notification] failed to send OS notification: "
                     "no notification server\n"),
            std::string::npos)
      << log;
  // One record means one attempt, without a retry after the error.
  EXPECT_EQ(shown(app).size(), 1u);
}

}  // namespace
}  // namespace pelmora_desktop
