// The application menu on the fake host: the bar it installs, which menu events it acts on, the
// picker it opens and what the picker's answer starts.
#include "src/menu.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <variant>
#include <vector>

#include "src/tray.h"
#include "tests/support/wait.h"
#include "tests/unit/program/upload_road_fixture.h"

namespace pelmora_desktop {
namespace {

using testing::UploadRoadTest;
using Lines = std::vector<std::string>;

// "file://" and the path with every byte but [A-Za-z0-9/._-] percent-encoded, as a picker gives it.
std::string file_uri(const std::filesystem::path& path) {
  std::string uri = "file://";
  for (unsigned char c : path.native()) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-') {
      uri += static_cast<char>(c);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", c);
      uri += escaped;
    }
  }
  return uri;
}

// Items as "id|label|accelerator", predefined items by name, "-" for a separator.
std::string entry_text(const host::MenuEntry& entry) {
  if (auto* item = std::get_if<std::shared_ptr<const host::MenuItem>>(&entry)) {
    EXPECT_TRUE((*item)->enabled);
    return (*item)->id + "|" + (*item)->label + "|" + (*item)->accelerator.value_or("");
  }
  if (auto* predefined = std::get_if<host::PredefinedMenuItem>(&entry)) {
    using P = host::PredefinedMenuItem;
    switch (*predefined) {
      case P::Separator:
        return "-";
      case P::Undo:
        return "undo";
      case P::Redo:
        return "redo";
      case P::Cut:
        return "cut";
      case P::Copy:
        return "copy";
      case P::Paste:
        return "paste";
      case P::SelectAll:
        return "select-all";
      case P::Minimize:
        return "minimize";
      case P::Maximize:
        return "maximize";
      case P::CloseWindow:
        return "close-window";
    }
  }
  return "submenu";
}

TEST_F(UploadRoadTest, TheMenuBarHoldsTheFourSubmenusInOrder) {
  ASSERT_TRUE(build_app_menu(app_, services_).has_value());
  handler_shares_ = 1;
  const auto bars = app_.fake_menus().bars();
  ASSERT_EQ(bars.size(), 1u);
  std::vector<Lines> menus;
  Lines titles;
  for (const auto& submenu : bars[0].submenus) {
    EXPECT_TRUE(submenu->enabled);
    titles.push_back(submenu->title);
    Lines entries;
    for (const auto& entry : submenu->entries) entries.push_back(entry_text(entry));
    menus.push_back(entries);
  }
  EXPECT_EQ(titles, (Lines{"ファイル", "編集", "ウインドウ", "ヘルプ"}));
  EXPECT_EQ(menus,
            (std::vector<Lines>{
                {"upload_file|ファイルをアップロード\u2026|CmdOrCtrl+U", "-", "close-window"},
                {"undo", "redo", "-", "cut", "copy", "paste", "select-all"},
                {"minimize", "maximize"},
                {"check_update|更新を確認\u2026|", "-", "help|Pelmora ヘルプ|"},
            }));
  EXPECT_EQ(app_.fake_menus().handlers_added(), 1);
}

TEST_F(UploadRoadTest, ARefusedMenuBarEndsTheBuildWithoutAHandler) {
  app_.fake_menus().refuse_with({host::HostError::Code::OperationFailed, "no menu today"});
  auto built = build_app_menu(app_, services_);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "no menu today");
  EXPECT_EQ(app_.fake_menus().handlers_added(), 0);
  EXPECT_TRUE(runs_ended());  // the handler's share went with the build
}

// Only "upload_file" opens a picker; the tray's identifiers and near misses pass without effect.
TEST_F(UploadRoadTest, OnlyExactIdentifiersAct) {
  ASSERT_NE(app_.open_main_window(), nullptr);
  ASSERT_TRUE(build_app_menu(app_, services_).has_value());
  handler_shares_ = 1;
  app_.fake_dialogs().answer_pickers_with(std::nullopt);
  const struct {
    std::string id;
    std::size_t pickers;
  } cases[] = {
      {"upload_file", 1}, {"check_update", 0},
      {"help", 0},        {"toggle_window", 0},
      {"quit", 0},        {"test_notification", 0},
      {"Upload_file", 0}, {"upload_file ", 0},
      {"upload_fil", 0},  {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("id \"" + c.id + "\"");
    const auto before = app_.fake_dialogs().picker_requests().size();
    const auto messages_before = app_.fake_dialogs().message_requests().size();
    app_.fake_menus().select(c.id);
    if (c.id == "check_update") {
      // The check is a task of its own that ends with its dialog; it must not outlive the app.
      EXPECT_TRUE(testing::wait_until(
          [&] { return app_.fake_dialogs().message_requests().size() == messages_before + 1; }));
    }
    EXPECT_EQ(app_.fake_dialogs().picker_requests().size() - before, c.pickers);
  }
  EXPECT_TRUE(app_.exit_codes().empty());
  EXPECT_EQ(lines(testing::menu_target),
            (Lines{"info Opening file picker for upload", "debug File dialog cancelled by user"}));
}

// The tray's "ファイルをアップロード…" reaches the same handler: one picker, one line.
TEST_F(UploadRoadTest, TheTraysUploadItemOpensOnePicker) {
  ASSERT_NE(app_.open_main_window(), nullptr);
  ASSERT_TRUE(build_tray(app_, services_).has_value());
  ASSERT_TRUE(build_app_menu(app_, services_).has_value());
  handler_shares_ = 1;
  app_.fake_tray().choose("upload_file");
  EXPECT_EQ(app_.fake_dialogs().picker_requests().size(), 1u);
  EXPECT_EQ(lines(testing::menu_target), (Lines{"info Opening file picker for upload"}));
  EXPECT_TRUE(app_.fake_dialogs().answer_picker(std::nullopt));
}

TEST_F(UploadRoadTest, ThePickerIsAChildOfMainWhenThereIsOne) {
  on_menu_upload_file(app_, services_);
  ASSERT_NE(app_.open_main_window(), nullptr);
  on_menu_upload_file(app_, services_);
  const auto requests = app_.fake_dialogs().picker_requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].parent, nullptr);
  EXPECT_EQ(requests[1].parent, app_.window("main"));
  for (const auto& request : requests) {
    EXPECT_TRUE(request.multiple);
    EXPECT_FALSE(request.title.has_value());
  }
  // The pickers hold the services until they are answered.
  EXPECT_FALSE(runs_ended());
  EXPECT_TRUE(app_.fake_dialogs().answer_picker(std::vector<std::string>{}));
  EXPECT_TRUE(app_.fake_dialogs().answer_picker(std::nullopt));
  EXPECT_TRUE(runs_ended());
}

// Answers that start nothing: each writes its one line.
TEST_F(UploadRoadTest, PickerAnswersWithoutPathsStartNothing) {
  const struct {
    const char* name;
    std::optional<std::vector<std::string>> uris;
    std::string line;
  } cases[] = {
      {"cancelled", std::nullopt, "debug File dialog cancelled by user"},
      {"empty", std::vector<std::string>{}, "debug No files selected from dialog"},
      {"no local file",
       std::vector<std::string>{
           "https://example.test/a.txt", "sftp://host/a.txt", "file://elsewhere/a.txt",
           "file:///a%2", "file:///a%00b", "file:relative.txt", "file:///tmp/a%2Fb.txt",
           "file:///home/u/x%2f..%2f..%2fetc%2fshadow", std::string("file:///a\0b", 11)},
       "warn Selected files could not be converted to paths"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = lines(testing::menu_target).size();
    menu_upload(c.uris, app_, services_);
    const auto all = lines(testing::menu_target);
    EXPECT_EQ(Lines(all.begin() + before, all.end()), Lines{c.line});
  }
  app_.run_posted();
  EXPECT_TRUE(runs_ended());
  EXPECT_EQ(app_.fake_window("upload-settings"), nullptr);
}

// Local files in the picker's order, other entries skipped; a name that is not UTF-8 keeps its
// bytes on the way to the upload and shows with U+FFFD in the log.
TEST_F(UploadRoadTest, ChosenFilesGoToTheDialogInTheirOrder) {
  const auto spaced = make_file("a b ü.txt");
  const auto raw = make_file("raw-\xFF.bin");
  const auto plain = make_file("plain.txt");
  menu_upload(std::vector<std::string>{file_uri(spaced), "https://example.test/x",
                                       "file://localhost" + plain.native(), file_uri(raw)},
              app_, services_);
  EXPECT_EQ(
      lines(testing::menu_target),
      (Lines{"info Menu upload: 3 file(s) selected", "info   " + spaced.string(),
             "info   " + plain.string(), "info   " + folder_.path().string() + "/raw-\uFFFD.bin"}));
  ASSERT_NE(dialog(), nullptr);
  confirm();
  ASSERT_TRUE(app_.pump_until([&] { return runs_ended(); }));
  EXPECT_EQ(uploaded(), (std::vector<std::filesystem::path>{spaced, plain, raw}));
}

}  // namespace
}  // namespace pelmora_desktop
