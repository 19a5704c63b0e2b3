/*
 * Sends one notification that the fake host accepts and one that it refuses, then reads the log
 * file back to check that the refusal left a warn line and the success none. The log has to be
 * initialised before the first send and flushed before the file is read.
 */
#include "src/notifications.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/base/log/log.h"
#include "tests/support/fake_app.h"

namespace pelmora_desktop {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SendOsNotification, ShowsTitleAndBodyAndLogsAFailureAtWarn) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("pelmora-notification-test-" + std::to_string(::getpid()));
  // A folder left by an earlier process with the same id would otherwise bring old lines into the
  // checks.
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(log::init({.file = dir / "test.log", .to_stdout = false}).has_value());

  testing::FakeApp app;
  send_os_notification(app, "アップロード完了", "a.txt のアップロードが完了しました");
  app.fake_notifications().set_outcome(std::unexpected(
      host::NotificationError{host::NotificationError::Code::ShowFailed, "no server"}));
  // The fake lists this one too although its outcome is an error, hence two entries below.
  send_os_notification(app, "t", "");

  auto shown = app.fake_notifications().shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].title, "アップロード完了");
  EXPECT_EQ(shown[0].body, "a.txt のアップロードが完了しました");
  EXPECT_EQ(shown[1].title, "t");
  EXPECT_EQ(shown[1].body, "");

  log::flush();
  const std::string log = read_file(dir / "test.log");
  EXPECT_NE(log.find("[WARN][pelmora_desktop::notification] failed to send OS notification: "
                     "no server"),
            std::string::npos)
      << log;
  // The successful one leaves no line.
  EXPECT_EQ(log.find("a.txt"), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace pelmora_desktop
