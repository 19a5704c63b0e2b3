// Drops on window "main" on the fake host: what is kept, what is logged, and the one drop run at
// a time.
#include "src/file_drop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "src/menu.h"
#include "tests/unit/program/upload_road_fixture.h"

namespace pelmora_desktop {
namespace {

using host::WindowEvent;
using host::WindowEventKind;
using testing::drop_target;
using testing::UploadRoadTest;
using Lines = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;

constexpr host::PhysicalPosition at{412, 300};

class FileDropTest : public UploadRoadTest {
 protected:
  void drop(Paths paths) {
    on_drag_drop(app_, services_, flag_, WindowEvent(WindowEventKind::DragDropped, paths, at));
  }
  std::string dropped(const std::filesystem::path& path) {
    return "info File dropped: \"" + path.string() + "\"";
  }

  UploadInProgress flag_ = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(FileDropTest, HoveringOnlyLogsAtDebugLevelAndStartsNothing) {
  on_drag_drop(app_, services_, flag_, WindowEvent(WindowEventKind::DragEntered, {"/a"}, at));
  on_drag_drop(app_, services_, flag_, WindowEvent(WindowEventKind::DragOver, {}, {0.5, 1e6}));
  on_drag_drop(app_, services_, flag_, WindowEvent(WindowEventKind::DragLeft));
  on_drag_drop(app_, services_, flag_, WindowEvent(WindowEventKind::CloseRequested));
  EXPECT_EQ(lines(drop_target),
            (Lines{"debug Drag entered window", "debug Drag over at (0.5, 1000000.0)",
                   "debug Drag left window"}));
  EXPECT_FALSE(flag_->load());
  EXPECT_TRUE(runs_ended());
}

// What a drop keeps and writes; only folders are left out (a missing path is kept).
TEST_F(FileDropTest, FoldersAreLeftOutAndCounted) {
  const auto folder_a = make_folder("a");
  const auto folder_b = make_folder("b");
  const auto file = make_file("quote\"back\\slash.txt");
  const auto raw = make_file("raw-\xFF.bin");
  const auto missing = folder_.path() / "gone.txt";
  const auto dir = folder_.path().string();
  const struct {
    const char* name;
    Paths paths;
    Lines lines;
    bool starts;
  } cases[] = {
      {"two folders",
       {folder_a, folder_b},
       {"info Drop position: (412.0, 300.0)", "debug Ignored 2 dropped directories",
        "warn Dropped items contained no uploadable files"},
       false},
      {"folder and file",
       {folder_a, file},
       {"info File dropped: \"" + dir + "/quote\\\"back\\\\slash.txt\"",
        "info Drop position: (412.0, 300.0)", "debug Ignored 1 dropped directories"},
       true},
      {"missing path", {missing}, {dropped(missing), "info Drop position: (412.0, 300.0)"}, true},
      {"name that is not UTF-8",
       {raw},
       {"info File dropped: \"" + dir + "/raw-\uFFFD.bin\"", "info Drop position: (412.0, 300.0)"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = lines(drop_target).size();
    drop(c.paths);
    const auto all = lines(drop_target);
    EXPECT_EQ(Lines(all.begin() + before, all.end()), c.lines);
    EXPECT_EQ(flag_->load(), c.starts);
    if (!c.starts) continue;
    auto window = dialog();
    ASSERT_NE(window, nullptr);
    cancel();
    ASSERT_TRUE(app_.pump_until([&] { return !flag_->load(); }));
    app_.remove_window("upload-settings");
  }
}

// The run gets the kept paths as they were dropped, bytes that are not UTF-8 included.
TEST_F(FileDropTest, TheKeptPathsAreUploaded) {
  const auto raw = make_file("raw-\xFF.bin");
  const auto plain = make_file("plain.txt");
  drop({raw, make_folder("folder"), plain});
  ASSERT_NE(dialog(), nullptr);
  confirm();
  ASSERT_TRUE(app_.pump_until([&] { return !flag_->load(); }));
  EXPECT_EQ(uploaded(), (Paths{raw, plain}));
}

// A second drop while the first one's run goes on is turned away after its usual lines, and the
// first run is not disturbed; once it has ended, the next drop is taken.
TEST_F(FileDropTest, OneDropRunAtATime) {
  const auto first = make_file("first.txt");
  const auto second = make_file("second.txt");
  drop({first});
  auto window = dialog();
  ASSERT_NE(window, nullptr);
  const auto before = lines(drop_target).size();
  drop({second});
  const auto all = lines(drop_target);
  EXPECT_EQ(Lines(all.begin() + before, all.end()),
            (Lines{dropped(second), "info Drop position: (412.0, 300.0)",
                   "warn Upload already in progress; skipping dropped files"}));
  confirm();
  ASSERT_TRUE(app_.pump_until([&] { return !flag_->load(); }));
  EXPECT_EQ(uploaded(), (Paths{first}));

  app_.remove_window("upload-settings");
  drop({second});
  EXPECT_TRUE(flag_->load());
  ASSERT_NE(dialog(), nullptr);
  cancel();
  ASSERT_TRUE(app_.pump_until([&] { return !flag_->load(); }));
}

// The picker's runs leave the flag alone: a drop during one is taken, meets the open dialog and
// clears the flag again when its run has ended.
TEST_F(FileDropTest, ADropDuringAPickerRunIsTaken) {
  const auto picked = make_file("picked.txt");
  menu_upload(std::vector<std::string>{"file://" + picked.string()}, app_, services_);
  auto window = dialog();
  ASSERT_NE(window, nullptr);
  EXPECT_FALSE(flag_->load());
  drop({make_file("dropped.txt")});
  // Taken: its run starts (and may already have ended here, as it meets the open dialog at once).
  EXPECT_FALSE(
      logged(testing::drop_target, "warn Upload already in progress; skipping dropped files"));
  ASSERT_TRUE(app_.pump_until(
      [&] { return logged(testing::dialog_target, "warn Upload settings dialog already open"); }));
  ASSERT_TRUE(app_.pump_until([&] { return !flag_->load(); }));
  cancel();
}

TEST_F(UploadRoadTest, TheDropHandlerNeedsWindowMain) {
  auto installed = install_file_drop_handler(app_, services_);
  ASSERT_FALSE(installed.has_value());
  EXPECT_EQ(installed.error().message, "main webview window not found");
  EXPECT_TRUE(runs_ended());

  ASSERT_NE(app_.open_main_window(), nullptr);
  ASSERT_TRUE(install_file_drop_handler(app_, services_).has_value());
  handler_shares_ = 1;
  app_.fake_window("main")->fire(
      WindowEvent(WindowEventKind::DragDropped, {make_file("a.txt")}, {1.25, 2}));
  EXPECT_TRUE(logged(drop_target, "info Drop position: (1.25, 2.0)"));
  ASSERT_NE(dialog(), nullptr);
  cancel();
}

}  // namespace
}  // namespace pelmora_desktop
