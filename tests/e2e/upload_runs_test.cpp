// Uploads as a user makes them in the real program: files chosen in the file chooser by keyboard or
// dropped onto the window, the settings dialog filled in, and what the service's stand-ins then
// received, what the desktop was told and where the main window went. A fault of the storage and a
// lapsed sign-in end in the notifications a user would read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/e2e/accessible.h"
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

  // Opens the file chooser with Ctrl+U and opens `path` in it, typed after Ctrl+L as GTK's own
  // chooser takes it: the one file, or with `names`, those files of the folder `path`, all chosen
  // at once (Ctrl+A). Each key waits until the chooser shows that the last one was taken.
  void choose(const std::filesystem::path& path, const std::vector<std::string>& names = {}) {
    const pid_t pid = run.program().pid();
    press_keys(run.main_window(), "ctrl+u");
    ASSERT_TRUE(wait_for_accessible(pid, "the file chooser", is_chooser));
    auto chooser = wait_for_new_window("Pelmora", {run.main_window()});
    ASSERT_TRUE(chooser.has_value()) << run.program().output();
    press_keys(*chooser, "ctrl+l");
    ASSERT_TRUE(wait_for_accessible(pid, "the chooser's location entry", [](const Accessible& w) {
      return is_chooser(w) && location_entry(w) != nullptr;
    }));
    // A folder's path ends with its slash: without it the entry would complete the slash itself,
    // and the first Return would only take that completion.
    const std::string typed = names.empty() ? path.string() : path.string() + "/";
    type_text(*chooser, typed);
    ASSERT_TRUE(
        wait_for_accessible(pid, "the typed path in the location entry", [&](const Accessible& w) {
          const auto* entry = is_chooser(w) ? location_entry(w) : nullptr;
          return entry != nullptr && entry->text == typed;
        }));
    press_keys(*chooser, "Return");
    if (!names.empty()) {
      ASSERT_TRUE(wait_for_accessible(pid, "the folder's files in the chooser's list",
                                      [&](const Accessible& w) { return lists(w, names, false); }));
      press_keys(*chooser, "ctrl+a");
      ASSERT_TRUE(wait_for_accessible(pid, "the folder's files all selected",
                                      [&](const Accessible& w) { return lists(w, names, true); }));
      press_keys(*chooser, "Return");
    }
  }

  static bool is_chooser(const Accessible& window) {
    return window.role == "file chooser" && window.showing;
  }
  // The chooser's location entry, once it has the focus.
  static const Accessible* location_entry(const Accessible& chooser) {
    return chooser.find([](const Accessible& node) { return node.role == "text" && node.focused; });
  }
  // Whether the chooser's file list holds a row for each of `names` (each selected, if asked).
  static bool lists(const Accessible& window, const std::vector<std::string>& names,
                    bool selected) {
    if (!is_chooser(window)) return false;
    const auto* files = window.find([](const Accessible& node) {
      return node.role == "table" && node.name == "Files" && node.showing;
    });
    return files != nullptr && std::ranges::all_of(names, [&](const std::string& name) {
             const auto* cell = files->find("table cell", name);
             return cell != nullptr && (!selected || cell->selected);
           });
  }

  // The settings dialog once its page lists each of `names`: then its script has the controls
  // and has taken the files, and keys reach them. Stops the test when it never comes.
  void settings_dialog(const std::vector<std::string>& names, ScreenWindow& dialog) {
    auto shown = wait_for_new_window("アップロード設定");
    ASSERT_TRUE(shown.has_value()) << run.program().output();
    dialog = *shown;
    ASSERT_TRUE(wait_for_accessible(run.program().pid(), "the chosen files in the dialog",
                                    [&](const Accessible& w) {
                                      return w.name == "アップロード設定" && w.showing &&
                                             w.find("push button", "アップロード") != nullptr &&
                                             std::ranges::all_of(names, [&](const std::string& n) {
                                               return shows_text(w, n);
                                             });
                                    }))
        << run.program().output();
  }

  // Whether some object of `window` holds `text` among its words.
  static bool shows_text(const Accessible& window, std::string_view text) {
    return window.find([&](const Accessible& node) {
      return node.text.find(text) != std::string::npos;
    }) != nullptr;
  }

  // Waits until the dialog's page shows `ready` of one of its controls; stops the test otherwise.
  void wait_in_dialog(std::string_view what, const std::function<bool(const Accessible&)>& ready) {
    ASSERT_TRUE(wait_for_accessible(run.program().pid(), what, [&](const Accessible& w) {
      return w.name == "アップロード設定" && w.showing && w.find(ready) != nullptr;
    })) << run.program().output();
  }

  // Where "アップロード" is: the right-hand one of the two buttons along the dialog's foot.
  static int confirm_x(const ScreenWindow& dialog) { return dialog.width * 3 / 4; }
  static int confirm_y(const ScreenWindow& dialog) { return dialog.height - 33; }

  // Opens the options panel: its toggle is the page's first control.
  void open_options(const ScreenWindow& dialog) {
    press_keys(dialog, "Tab space");
    wait_in_dialog("the options panel open", [](const Accessible& node) {
      return node.role == "push button" && node.name == "詳細オプション" && node.expanded;
    });
  }

  // Types `text` into the dialog's entry `name` once the keys before have given it the focus.
  void type_into(const ScreenWindow& dialog, std::string_view name, std::string_view text) {
    wait_in_dialog(name, [&](const Accessible& node) {
      return node.role == "entry" && node.name == name && node.focused;
    });
    press_keys(dialog, "ctrl+a");
    type_text(dialog, text);
    wait_in_dialog(text, [&](const Accessible& node) {
      return node.role == "entry" && node.name == name && node.text == text;
    });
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
  ASSERT_NO_FATAL_FAILURE(choose(first.parent_path(), {"first.txt", "資料 2.txt"}));
  ScreenWindow dialog;
  ASSERT_NO_FATAL_FAILURE(settings_dialog({"first.txt", "資料 2.txt"}, dialog));
  ASSERT_NO_FATAL_FAILURE(open_options(dialog));
  // Past the two switches and the password to the download limit.
  press_keys(dialog, "Tab Tab Tab Tab");
  ASSERT_NO_FATAL_FAILURE(type_into(dialog, "ダウンロード回数制限", "3"));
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

  ScreenWindow dialog;
  ASSERT_NO_FATAL_FAILURE(settings_dialog({"x.txt", "y.txt"}, dialog));
  ASSERT_NO_FATAL_FAILURE(open_options(dialog));
  press_keys(dialog, "Tab Tab space");  // past encryption to the ZIP switch
  ASSERT_NO_FATAL_FAILURE(wait_in_dialog("ZIP switched on", [](const Accessible& node) {
    return node.role == "toggle button" && node.name == "ZIP にまとめる" && node.checked;
  }));
  press_keys(dialog, "Tab");  // the archive's name, shown once ZIP is on
  ASSERT_NO_FATAL_FAILURE(type_into(dialog, "ZIP にまとめる", "報告"));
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
  ASSERT_NO_FATAL_FAILURE(choose(file));
  ScreenWindow dialog;
  ASSERT_NO_FATAL_FAILURE(settings_dialog({"memo.txt"}, dialog));
  confirm(dialog);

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
