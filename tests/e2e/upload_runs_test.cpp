// Uploads as a user makes them in the real program: files chosen in the file chooser by keyboard or
// dropped onto the window, the settings dialog filled in, and what the service's stand-ins then
// received, what the desktop was told and where the main window went. A fault of the storage and a
// lapsed sign-in end in the notifications a user would read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/service_run.h"
#include "tests/support/demo_service/demo_client.h"
#include "tests/support/files.h"
#include "tests/support/gtk/drag_source.h"

namespace pelmora_desktop::testing {
namespace {

using nlohmann::json;
using test_support::ReceivedNotification;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

class UploadRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(run.ready());
    ASSERT_TRUE(run.start_program().has_value()) << run.program().output();
    ASSERT_TRUE(run.sign_in()) << run.program().output();
  }

  // Opens the file chooser with Ctrl+U and opens what `path` names: a folder's files all at once
  // (Ctrl+A), or the one file. GTK's own chooser takes a typed path after Ctrl+L.
  void choose(const std::filesystem::path& path, bool whole_folder) {
    press_keys(run.main_window(), "ctrl+u");
    auto chooser = wait_for_new_window("Pelmora", {run.main_window()});
    ASSERT_TRUE(chooser.has_value());
    settle();
    press_keys(*chooser, "ctrl+l");
    // A folder's path ends with its slash: without it the entry would complete the slash itself,
    // and the first Return would only take that completion.
    type_text(*chooser, whole_folder ? path.string() + "/" : path.string());
    settle();  // the entry looks the folder up as it is typed
    press_keys(*chooser, "Return");
    if (whole_folder) {
      settle();
      press_keys(*chooser, "ctrl+a Return");
    }
  }

  // The settings dialog once its page is drawn: keys pressed before would reach no control.
  ScreenWindow settings_dialog() {
    auto dialog = wait_for_new_window("アップロード設定");
    EXPECT_TRUE(dialog.has_value()) << run.program().output();
    if (!dialog) return {};
    EXPECT_TRUE(wait_until([&] {
      const auto colour = colour_at(*dialog, confirm_x(*dialog), confirm_y(*dialog));
      return colour && is_accent(*colour);
    })) << "the dialog's page was not drawn";
    settle();  // its script takes the controls once drawn
    return *dialog;
  }

  // Where "アップロード" is: the right-hand one of the two buttons along the dialog's foot, drawn
  // in the page's accent red.
  static int confirm_x(const ScreenWindow& dialog) { return dialog.width * 3 / 4; }
  static int confirm_y(const ScreenWindow& dialog) { return dialog.height - 33; }
  static bool is_accent(std::uint32_t colour) {
    const auto red = (colour >> 16) & 0xFF;
    const auto green = (colour >> 8) & 0xFF;
    return red > 0xC0 && green < 0x80;
  }

  // Opens the options panel: its toggle is the page's first control.
  static void open_options(const ScreenWindow& dialog) {
    press_keys(dialog, "Tab space");
    settle();
  }

  static void confirm(const ScreenWindow& dialog) {
    click_at(dialog, confirm_x(dialog), confirm_y(dialog));
  }

  std::vector<ReceivedNotification> notifications_titled(std::string_view summary) const {
    std::vector<ReceivedNotification> out;
    for (const auto& notification : run.notifications()) {
      if (notification.summary == summary) out.push_back(notification);
    }
    return out;
  }

  std::vector<test_support::RecordedRequest> requests(test_support::UploadServiceStandIn& server,
                                                      std::string_view method,
                                                      std::string_view prefix) const {
    std::vector<test_support::RecordedRequest> out;
    for (const auto& request : server.requests()) {
      if (request.method == method && request.target.starts_with(prefix)) out.push_back(request);
    }
    return out;
  }

  // What the file list of "/dashboard" shows: the names the service lists for the demo user.
  static std::vector<std::string> dashboard_names() {
    const auto [cookie, token] = test_support::demo_sign_in();
    const auto files = test_support::demo_call("GET", "https://api.pelmora.test/files",
                                               {"Authorization: Bearer " + token});
    std::vector<std::string> names;
    for (const auto& file : json::parse(files.body, nullptr, false)) {
      names.push_back(file.value("name", ""));
    }
    return names;
  }

  ServiceRun run;
  TempFolder files{"pelmora-e2e-files"};
};

TEST_F(UploadRunTest, TwoPickedFilesAreUploadedSharedAndListed) {
  const auto first = files.write("picked/first.txt", "the first file\n");
  const auto second = files.write("picked/資料 2.txt", "資料の本文\n");
  ASSERT_NO_FATAL_FAILURE(choose(first.parent_path(), true));
  const auto dialog = settings_dialog();
  open_options(dialog);
  // Past the two switches and the password to the download limit.
  press_keys(dialog, "Tab Tab Tab Tab ctrl+a");
  type_text(dialog, "3");
  confirm(dialog);

  ASSERT_TRUE(wait_until([&] { return notifications_titled("アップロード完了").size() == 2; }))
      << run.program().output();
  auto& api = run.service().api();
  const auto presigns = requests(api, "POST", "/upload/v1/presigned");
  ASSERT_EQ(presigns.size(), 2u);
  std::vector<std::string> presigned_names;
  for (const auto& presign : presigns) {
    const json body = json::parse(presign.body, nullptr, false);
    presigned_names.push_back(body.value("file_name", ""));
    EXPECT_EQ(body.value("download_limit_count", -1), 3) << presign.body;
  }
  EXPECT_THAT(presigned_names, UnorderedElementsAre("first.txt", "資料 2.txt"));
  std::vector<std::string> stored;
  for (const auto& put : requests(run.service().storage(), "PUT", "/o/"))
    stored.push_back(put.body);
  EXPECT_THAT(stored, UnorderedElementsAre("the first file\n", "資料の本文\n"));
  std::vector<std::string> finalized;
  for (const auto& put : requests(api, "PUT", "/file?update_type=uploaded")) {
    finalized.push_back(json::parse(put.body, nullptr, false).value("file_name", ""));
  }
  EXPECT_THAT(finalized, UnorderedElementsAre("first.txt", "資料 2.txt"));

  const auto progress = notifications_titled("アップロード中");
  ASSERT_EQ(progress.size(), 1u);
  EXPECT_EQ(progress.front().body, "2 件のファイルをアップロードしています...");
  std::vector<std::string> completed;
  for (const auto& done : notifications_titled("アップロード完了")) completed.push_back(done.body);
  EXPECT_THAT(completed, UnorderedElementsAre("first.txt のアップロードが完了しました",
                                              "資料 2.txt のアップロードが完了しました"));

  // The window goes to each share page in turn and stays on the second.
  const std::string output = run.program().output();
  const std::string navigated = "Navigated to share URL in app: https://pelmora.test/s/";
  const auto last = output.rfind(navigated);
  ASSERT_NE(last, std::string::npos) << output;
  const std::string id = output.substr(last + navigated.size(), 16);
  ASSERT_TRUE(run.wait_for_page("GET /s/" + id + " 200"));
  std::vector<std::string> share_pages;
  for (const auto& line : run.pages()) {
    if (line.starts_with("GET /s/")) share_pages.push_back(line);
  }
  EXPECT_EQ(share_pages.back(), "GET /s/" + id + " 200");
  const auto page = test_support::demo_call("GET", "https://pelmora.test/s/" + id);
  const bool names_one = page.body.find("\"first.txt\"") != std::string::npos ||
                         page.body.find("\"資料 2.txt\"") != std::string::npos;
  EXPECT_TRUE(names_one) << page.body;
  EXPECT_THAT(dashboard_names(), UnorderedElementsAre("first.txt", "資料 2.txt"));
}

TEST_F(UploadRunTest, ADroppedZipThatStorageRefusesFailsWithOneNotification) {
  const auto x = files.write("dropped/x.txt", "x\n");
  const auto y = files.write("dropped/y.txt", "y\n");
  files.write("dropped/folder/z.txt", "z\n");
  run.service().fail_storage_with(500);
  const std::size_t pages_before = run.pages().size();

  test_support::DragSource source(PELMORA_DRAG_SOURCE,
                                  {"file://" + x.string(), "file://" + y.string(),
                                   "file://" + (files.path() / "dropped/folder").string()});
  ASSERT_TRUE(source.wait_for("ready"));
  const auto& main = run.main_window();
  const int middle_x = main.x + main.width / 2;
  const int middle_y = main.y + main.height / 2;
  command_output(std::string("xdotool ") + test_support::DragSource::pick_up + " mousemove " +
                 std::to_string(middle_x) + " " + std::to_string(middle_y) +
                 " sleep 0.3 mousemove " + std::to_string(middle_x + 10) + " " +
                 std::to_string(middle_y + 10) + " sleep 0.3 mouseup 1");
  ASSERT_TRUE(source.wait_for("end"));

  const auto dialog = settings_dialog();
  open_options(dialog);
  press_keys(dialog, "Tab Tab space");  // past encryption to the ZIP switch
  settle();
  press_keys(dialog, "Tab ctrl+a");  // the archive's name, shown once ZIP is on
  type_text(dialog, "報告");
  confirm(dialog);

  ASSERT_TRUE(wait_until([&] { return !notifications_titled("アップロード失敗").empty(); }))
      << run.program().output();
  const auto presigns = requests(run.service().api(), "POST", "/upload/v1/presigned");
  ASSERT_EQ(presigns.size(), 1u);
  EXPECT_EQ(json::parse(presigns.front().body, nullptr, false).value("file_name", ""), "報告.zip");
  EXPECT_FALSE(requests(run.service().storage(), "PUT", "/o/").empty());
  const auto failed = notifications_titled("アップロード失敗");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed.front().body, ::testing::StartsWith("報告.zip: "));
  EXPECT_TRUE(notifications_titled("アップロード完了").empty());
  EXPECT_TRUE(requests(run.service().api(), "PUT", "/file").empty());
  // The window stays where it was: the only page request since is the sign-in client's token.
  const auto pages = run.pages();
  for (std::size_t i = pages_before; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i], "GET /oauth/token 200");
  }
  EXPECT_THAT(run.program().output(), ::testing::Not(HasSubstr("Navigated to share URL")));
}

TEST_F(UploadRunTest, ALapsedSignInSendsTheUserToTheSignInPage) {
  const auto file = files.write("one/memo.txt", "memo\n");
  run.service().sign_out_everyone();
  const std::size_t pages_before = run.pages().size();
  ASSERT_NO_FATAL_FAILURE(choose(file, false));
  confirm(settings_dialog());

  ASSERT_TRUE(wait_until([&] {
    const auto all = run.notifications();
    return std::ranges::any_of(all, [](const ReceivedNotification& notification) {
      return notification.body == "ログインしてください";
    });
  })) << run.program().output();
  const auto failed = notifications_titled("アップロード失敗");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_THAT(failed.front().body, HasSubstr("ログインが必要です"));
  EXPECT_TRUE(run.wait_for_page("GET /login 200", pages_before));
  EXPECT_TRUE(requests(run.service().storage(), "PUT", "/o/").empty());
}

}  // namespace
}  // namespace pelmora_desktop::testing
