// The update check from the application menu when there is nothing newer, then quitting from the
// tray: the up-to-date dialog, a clean exit without the session marker, and a next start that has
// no unclean exit to report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/e2e/service_run.h"

namespace pelmora_desktop::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(MenuAndTrayTest, AnUpToDateCheckThenQuittingLeavesNothingToReportAtTheNextStart) {
  ServiceRun run;
  ASSERT_TRUE(run.ready());
  ASSERT_TRUE(run.start_program().has_value());
  ASSERT_TRUE(run.wait_for_page("GET /login 200")) << run.program().output();
  ASSERT_TRUE(std::filesystem::exists(run.user().marker()));

  // ヘルプ is the last menu of the bar: F10 opens the first, Left wraps round to it.
  press_keys(run.main_window(), "F10");
  ASSERT_TRUE(
      wait_for_accessible(run.program().pid(), "the first menu open", [](const Accessible& window) {
        return window.find("menu item", "ファイルをアップロード…") != nullptr;
      }));
  press_keys(run.main_window(), "Left Down Return");
  auto dialog = wait_for_new_window("更新を確認");
  ASSERT_TRUE(dialog.has_value()) << run.program().output();
  EXPECT_THAT(run.program().output(), HasSubstr("No update available (current: 2.1.3)"));
  press_keys(*dialog, "Return");

  ASSERT_TRUE(choose_in_tray(run.program().pid(), "Pelmora を終了"));
  const auto code = run.program().wait_for_exit();
  ASSERT_TRUE(code.has_value()) << "the program did not end: " << run.program().output();
  EXPECT_EQ(*code, 0) << run.program().output();
  EXPECT_FALSE(std::filesystem::exists(run.user().marker()));

  // The next start finds no marker: telemetry starts without a report and the collector hears
  // nothing by the time the sign-in page is up.
  const std::size_t pages_before = run.pages().size();
  ASSERT_TRUE(run.start_program().has_value());
  ASSERT_TRUE(run.wait_for_page("GET /login 200", pages_before)) << run.program().output();
  ASSERT_TRUE(wait_until(
      [&] { return run.program().output().find("telemetry: enabled") != std::string::npos; }));
  EXPECT_THAT(run.program().output(), Not(HasSubstr("unclean exit marker present")));
  EXPECT_TRUE(run.service().collector().requests().empty());
  ASSERT_TRUE(choose_in_tray(run.program().pid(), "Pelmora を終了"));
  EXPECT_EQ(run.program().wait_for_exit(), 0);
}

}  // namespace
}  // namespace pelmora_desktop::testing
