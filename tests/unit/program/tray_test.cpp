// The tray on a fake host: what build_tray hands the tray, the toggle of window "main", the close
// handling, the menu and icon handlers with their error lines, and the icon's pixels.
#include "src/tray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/base/log/log.h"
#include "src/startup.h"
#include "tests/support/fake_app.h"
#include "tests/support/log_capture.h"

namespace pelmora_desktop {
namespace {

using host::TrayIconEvent;
using host::WindowEventKind;
using testing::FakeApp;
using testing::FakeWindow;
using testing::LogCapture;
using testing::LogRecord;

using Calls = std::vector<std::string>;

// An error as the host would return it. The tests look for its text, unchanged, in results, log
// lines and standard error.
host::HostError refused(std::string what) {
  return host::HostError{host::HostError::Code::OperationFailed, std::move(what)};
}

// FakeApp with window "main" and the tray built on it.
class TrayTest : public ::testing::Test {
 protected:
  // The window has to be open first, since build_tray fails without "main". A failed ASSERT here
  // makes GoogleTest skip the test body, so the tests can take both for granted.
  void SetUp() override {
    ASSERT_NE(app_.open_main_window(), nullptr);
    auto built = build_tray(app_, nullptr);
    ASSERT_TRUE(built.has_value()) << built.error().message;
  }
  // Looks the window up on each call and dereferences the result unchecked, so it is valid only
  // while "main" exists.
  FakeWindow& main() { return *app_.fake_window("main"); }

  FakeApp app_;
};

TEST_F(TrayTest, HandsTheTrayTheImageTheMenuAndBothHandlers) {
  // The settings stay empty until a tray has been created, so a value here also shows that
  // build_tray got as far as the host.
  auto settings = app_.fake_tray().settings();
  ASSERT_TRUE(settings.has_value());
  EXPECT_EQ(settings->width, 128u);
  EXPECT_EQ(settings->height, 128u);
  auto image = tray_icon_image();
  EXPECT_TRUE(std::ranges::equal(settings->rgba, image));
  EXPECT_TRUE(settings->template_image);
  // A left click toggles the window through the icon handler, so it must not open the menu as
  // well.
  EXPECT_FALSE(settings->menu_on_left_click);
  EXPECT_TRUE(settings->menu_event_handler);
  EXPECT_TRUE(settings->icon_event_handler);

  // Items as "id|label", separators as "-".
  Calls menu;
  // An entry is either a shared item or a predefined one. For anything else std::get throws, which
  // fails the test instead of passing over the entry.
  for (const auto& entry : settings->menu) {
    if (auto* item = std::get_if<std::shared_ptr<const host::MenuItem>>(&entry)) {
      EXPECT_TRUE((*item)->enabled);
      EXPECT_FALSE((*item)->accelerator.has_value());
      menu.push_back((*item)->id + "|" + (*item)->label);
    } else {
      EXPECT_EQ(std::get<host::PredefinedMenuItem>(entry), host::PredefinedMenuItem::Separator);
      menu.push_back("-");
    }
  }
  // The order counts as well as the content, and the identifiers are the strings the menu handler
  // compares against.
  EXPECT_EQ(menu, (Calls{"toggle_window|Pelmora を表示/非表示",
                         "upload_file|ファイルをアップロード\u2026", "-",
                         "test_notification|テスト通知", "-", "quit|Pelmora を終了"}));
}

TEST(BuildTray, WithoutWindowMainNothingIsBuilt) {
  FakeApp app;
  auto built = build_tray(app, nullptr);
  ASSERT_FALSE(built.has_value());
  EXPECT_EQ(built.error().message, "missing `main` window");
  // The window is looked for before the host is asked for a tray, so a failure leaves no icon
  // behind.
  EXPECT_FALSE(app.fake_tray().settings().has_value());
}

// The setup hook ends with the tray's own text and registers no services.
TEST(BuildTray, AFailedTrayEndsTheSetup) {
  FakeApp app;
  // No window is opened by the test. To get this text back and not "missing `main` window",
  // setup_app has to get past the window lookup in build_tray by itself.
  app.fake_tray().set_create_error(
      host::HostError{host::HostError::Code::BuildFailed, "the session bus is out of reach"});
  auto ready = setup_app(app);
  ASSERT_FALSE(ready.has_value());
  EXPECT_EQ(ready.error().message, "the session bus is out of reach");
  EXPECT_EQ(app.state().get<upload::UploadServices>(), nullptr);
}

// Each case puts a new window into a state, toggles once and compares the calls made, the error
// and the visibility. A shown window is hidden; a hidden one gets unminimize, show and set_focus
// in that order. A failed unminimize is passed over, while a failed show or set_focus ends the
// toggle with its error.
TEST(ToggleMainWindow, FollowsTheWindowsStateAndStopsAtTheFirstError) {
  struct Case {
    const char* what;
    std::function<void(FakeWindow&)> arrange;
    Calls calls;
    std::optional<std::string> error;
    // Empty where visibility cannot be asked afterwards, because is_visible itself was made to
    // fail.
    std::optional<bool> visible_after;
  };
  const std::vector<Case> cases = {
      {"shown", [](FakeWindow&) {}, {"hide"}, std::nullopt, false},
      {"hidden",
       [](FakeWindow& w) { std::ignore = w.hide(); },
       {"unminimize", "show", "set_focus"},
       std::nullopt,
       true},
      {"minimised counts as shown",
       [](FakeWindow& w) { w.set_minimized(); },
       {"hide"},
       std::nullopt,
       false},
      {"unminimise fails: show and focus still run",
       [](FakeWindow& w) {
         std::ignore = w.hide();
         w.fail("unminimize", refused("no unminimise"));
       },
       {"unminimize", "show", "set_focus"},
       std::nullopt,
       true},
      {"show fails: no focus",
       [](FakeWindow& w) {
         std::ignore = w.hide();
         w.fail("show", refused("no show"));
       },
       {"unminimize", "show"},
       "no show",
       false},
      {"focus fails",
       [](FakeWindow& w) {
         std::ignore = w.hide();
         w.fail("set_focus", refused("no focus"));
       },
       {"unminimize", "show", "set_focus"},
       "no focus",
       true},
      {"hide fails",
       [](FakeWindow& w) { w.fail("hide", refused("no hide")); },
       {"hide"},
       "no hide",
       true},
      {"visibility unknown",
       [](FakeWindow& w) { w.fail("is_visible", refused("no answer")); },
       {},
       "no answer",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    auto main = app.open_main_window();
    ASSERT_NE(main, nullptr);
    c.arrange(*main);
    // The arranging step may have left calls of its own, which are cut off below. In the "hidden"
    // case the list already holds "hide", so before is 1 and the comparison starts at
    // "unminimize". is_visible does not show up in the list, which is why "visibility unknown"
    // expects no calls.
    const std::size_t before = main->calls().size();
    auto toggled = toggle_main_window(app);
    Calls calls = main->calls();
    calls.erase(calls.begin(), calls.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(calls, c.calls);
    if (c.error) {
      ASSERT_FALSE(toggled.has_value());
      // Host marks an error passed on from the window; a window that does not exist is NotFound,
      // tested below.
      EXPECT_EQ(toggled.error().kind, MainWindowError::Kind::Host);
      EXPECT_EQ(toggled.error().message, *c.error);
    } else {
      EXPECT_TRUE(toggled.has_value()) << toggled.error().message;
    }
    if (c.visible_after) {
      // is_visible returns a result that may hold an error, and an error compares unequal to both
      // true and false.
      EXPECT_EQ(main->is_visible(), *c.visible_after);
    }
  }
}

TEST(ToggleMainWindow, WithoutWindowMainIsNotFound) {
  FakeApp app;
  auto toggled = toggle_main_window(app);
  ASSERT_FALSE(toggled.has_value());
  EXPECT_EQ(toggled.error().kind, MainWindowError::Kind::NotFound);
  EXPECT_EQ(toggled.error().message, "missing `main` window");
}

// A minimised window is hidden by the first click and restored by the second.
TEST_F(TrayTest, LeftClicksOnAMinimisedWindowHideThenRestore) {
  // Sets the state without recording a call. A minimised window still counts as visible, so the
  // first click takes the hide branch; the second finds it hidden and runs the three restoring
  // calls, four in all.
  main().set_minimized();
  const TrayIconEvent click{TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                            TrayIconEvent::ButtonState::Up};
  app_.fake_tray().fire(click);
  EXPECT_EQ(main().is_visible(), false);
  app_.fake_tray().fire(click);
  EXPECT_EQ(main().calls(), (Calls{"hide", "unminimize", "show", "set_focus"}));
  EXPECT_EQ(main().is_visible(), true);
  EXPECT_FALSE(main().minimized());
}

TEST_F(TrayTest, OnlyALeftButtonReleaseTogglesFromTheIcon) {
  using E = TrayIconEvent;
  // Each event differs from the accepted one, a left click with the button up, in a single field.
  // If the press counted too, one click would toggle twice and leave the window as it was.
  const std::vector<E> ignored = {
      {E::Kind::Click, E::Button::Left, E::ButtonState::Down},
      {E::Kind::Click, E::Button::Right, E::ButtonState::Up},
      {E::Kind::Click, E::Button::Middle, E::ButtonState::Up},
      {E::Kind::DoubleClick, E::Button::Left, E::ButtonState::Up},
      {E::Kind::Enter, E::Button::Left, E::ButtonState::Up},
      {E::Kind::Move, E::Button::Left, E::ButtonState::Up},
      {E::Kind::Leave, E::Button::Left, E::ButtonState::Up},
  };
  for (const auto& event : ignored) app_.fake_tray().fire(event);
  EXPECT_EQ(main().calls(), Calls{});
  // The accepted event on the same tray shows that the handler is connected, so the silence above
  // comes from its filter.
  app_.fake_tray().fire({E::Kind::Click, E::Button::Left, E::ButtonState::Up});
  EXPECT_EQ(main().calls(), Calls{"hide"});
}

TEST_F(TrayTest, ACloseRequestHidesMainWhileTheIconIsRegistered) {
  struct Case {
    const char* what;
    bool registered;
    WindowEventKind kind;
    bool hide_fails;
    // Whether the handler stopped the close. The veto holds even when hiding fails: the window
    // then stays open and a warning is logged.
    bool vetoed;
    Calls calls;
    std::vector<int> exits;
    std::vector<LogRecord> log;
  };
  const std::vector<Case> cases = {
      {"registered: hidden", true, WindowEventKind::CloseRequested, false, true, {"hide"}, {}, {}},
      {"registered, hide fails: still open",
       true,
       WindowEventKind::CloseRequested,
       true,
       true,
       {"hide"},
       {},
       {{"pelmora_desktop::tray", spdlog::level::warn,
         "failed to hide main window on close request: no hide"}}},
      {"not registered: closed, and the program ends",
       false,
       WindowEventKind::CloseRequested,
       false,
       false,
       {},
       {0},
       {}},
      {"another event", true, WindowEventKind::Destroyed, false, false, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    ASSERT_NE(app.open_main_window(), nullptr);
    ASSERT_TRUE(build_tray(app, nullptr).has_value());
    // Set after build_tray, so the close handler has to go by the state at the time of the event
    // and not by what held when the tray was built. Without an icon a hidden window could not be
    // brought back from the tray, so the close goes ahead and the program exits with 0.
    app.fake_tray().set_registered(c.registered);
    auto main = app.fake_window("main");
    if (c.hide_fails) main->fail("hide", refused("no hide"));
    // Starts after the set-up, so the records hold just what the close event causes.
    LogCapture log({"pelmora_desktop::tray"});
    auto event = main->fire(c.kind);
    EXPECT_EQ(event.close_prevented(), c.vetoed);
    EXPECT_EQ(main->calls(), c.calls);
    EXPECT_EQ(app.exit_codes(), c.exits);
    EXPECT_EQ(log.records(), c.log);
    // The window ends up hidden only when the close was vetoed and hide worked: !true || false is
    // false in the first case, !true || true is true in the second. The fake leaves the window
    // visible when a close goes ahead, so the third case expects true as well.
    EXPECT_EQ(main->is_visible(), !c.vetoed || c.hide_fails);
  }
}

TEST_F(TrayTest, EachMenuIdentifierDoesItsOwnThingAndOthersNothing) {
  struct Case {
    std::string id;
    Calls calls;
    std::vector<int> exits;
    std::vector<std::string> notifications;  // "title|body"
  };
  // Identifiers must match exactly: "Quit" with a capital, "quit " with a trailing space and the
  // empty string do nothing. "upload_file" has a test of its own below because it may log.
  const std::vector<Case> cases = {
      {"quit", {}, {0}, {}},
      {"toggle_window", {"hide"}, {}, {}},
      {"test_notification", {}, {}, {"Pelmora|トレイからのテスト通知"}},
      {"check_update", {}, {}, {}},
      {"help", {}, {}, {}},
      {"Quit", {}, {}, {}},
      {"quit ", {}, {}, {}},
      {"", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("\"" + c.id + "\"");
    // Every case gets its own app, since calls, exit codes and notifications pile up in the fakes.
    FakeApp app;
    ASSERT_NE(app.open_main_window(), nullptr);
    ASSERT_TRUE(build_tray(app, nullptr).has_value());
    LogCapture log({"pelmora_desktop::tray"});
    app.fake_tray().choose(c.id);
    EXPECT_EQ(app.fake_window("main")->calls(), c.calls);  // never a "close"
    EXPECT_EQ(app.exit_codes(), c.exits);
    std::vector<std::string> shown;
    for (const auto& n : app.fake_notifications().shown()) shown.push_back(n.title + "|" + n.body);
    EXPECT_EQ(shown, c.notifications);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
  }
}

// The tray's handler only notes "upload_file" at debug level: the application menu opens the
// picker.
TEST_F(TrayTest, UploadFileOnlyLogsAtDebugLevel) {
  auto logger = log::logger("pelmora_desktop::tray");
  // The logger is shared by the whole process, so its level is saved here and put back after the
  // loop; otherwise later tests would run at the level of the last pass. The loop uses EXPECT and
  // no ASSERT, because an ASSERT would leave the test before the level is restored.
  const auto level = logger->level();
  for (bool debug : {true, false}) {
    SCOPED_TRACE(debug ? "debug on" : "debug off");
    logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
    LogCapture log({"pelmora_desktop::tray"});
    app_.fake_tray().choose("upload_file");
    std::vector<LogRecord> expected;
    if (debug) {
      expected.push_back({"pelmora_desktop::tray", spdlog::level::debug,
                          "Tray upload_file event received; handled by the app menu handler"});
    }
    EXPECT_EQ(log.records(), expected);
  }
  logger->set_level(level);
  EXPECT_EQ(main().calls(), Calls{});
  EXPECT_EQ(app_.exit_codes(), std::vector<int>{});
  EXPECT_TRUE(app_.fake_notifications().shown().empty());
}

TEST_F(TrayTest, AFailedToggleGoesToStandardErrorNotTheLog) {
  struct Case {
    const char* what;
    std::function<void(FakeApp&)> act;
    // Breaks the app once its tray exists; act then sets off the toggle that fails.
    std::function<void(FakeApp&)> arrange;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"from the menu", [](FakeApp& app) { app.fake_tray().choose("toggle_window"); },
       [](FakeApp& app) { app.fake_window("main")->fail("hide", refused("no hide")); },
       "failed to toggle main window from tray menu: no hide\n"},
      {"from a click",
       [](FakeApp& app) {
         app.fake_tray().fire({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                               TrayIconEvent::ButtonState::Up});
       },
       [](FakeApp& app) { app.remove_window("main"); },
       "failed to toggle main window from tray click: missing `main` window\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    ASSERT_NE(app.open_main_window(), nullptr);
    ASSERT_TRUE(build_tray(app, nullptr).has_value());
    // Has to follow build_tray: the second case removes "main", and without that window no tray
    // would be built.
    c.arrange(app);
    // Watches both the program's logger and the tray's, so a line sent to either one fails the
    // test.
    LogCapture log({"pelmora_desktop", "pelmora_desktop::tray"});
    ::testing::internal::CaptureStderr();
    c.act(app);
    // Ends the capture begun just before act and returns its text. GoogleTest allows one standard
    // error capture at a time, so each pass must close its own before the next begins.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(log.records(), std::vector<LogRecord>{});
  }
}

// Either fully transparent or opaque black, and a cloud of about 110 by 70 pixels.
TEST(TrayIconImage, IsATwoValuedCloudOutline) {
  auto image = tray_icon_image();
  // The bounds start inside out, so the first black pixel sets all four. With no black pixel at
  // all, right - left + 1 would wrap around to a huge number and fail the width check.
  std::size_t left = 128, right = 0, top = 128, bottom = 0, inked = 0;
  for (std::size_t i = 0; i < 128 * 128; ++i) {
    // Four bytes per pixel, row after row. Pixel 300 starts at byte 1200 and lies in column 300 %
    // 128 = 44 of row 300 / 128 = 2.
    const auto* p = &image[i * 4];
    const bool transparent = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    const bool black = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 255;
    ASSERT_TRUE(transparent || black) << "pixel " << i;
    if (!black) continue;
    ++inked;
    left = std::min(left, i % 128);
    right = std::max(right, i % 128);
    top = std::min(top, i / 128);
    bottom = std::max(bottom, i / 128);
  }
  // Both edges are inked, hence the + 1: columns 9 to 118 make a width of 110. The tolerance
  // accepts widths from 104 to 116 and, below, heights from 64 to 76.
  EXPECT_NEAR(static_cast<double>(right - left + 1), 110, 6);
  EXPECT_NEAR(static_cast<double>(bottom - top + 1), 70, 6);
  // An outline, not a filled shape: well under half of its box is inked.
  EXPECT_LT(inked, (right - left + 1) * (bottom - top + 1) / 2);
}

}  // namespace
}  // namespace pelmora_desktop
