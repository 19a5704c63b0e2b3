// The program's tray on a real session bus: a stand-in tray watcher in a process of its own, the
// test as the desktop's tray host, and window "main" under Xvfb.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "src/fatal.h"
#include "src/tray.h"
#include "tests/integration/tray/tray_fixture.h"
#include "tests/integration/tray/tray_host.h"
#include "tests/support/gtk/tray_watcher.h"
#include "tests/support/log_capture.h"
#include "tests/support/notification_daemon/notification_daemon.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::testing {
namespace {

using test_support::TrayWatcher;

std::unique_ptr<TrayWatcher> start_watcher() {
  return TrayWatcher::start(TRAY_WATCHER_PATH, getpid());
}

// Labels of the top level, separators as "-".
std::vector<std::string> labels_of(const std::vector<MenuNode>& layout) {
  std::vector<std::string> out;
  for (const auto& node : layout) out.push_back(node.type == "separator" ? "-" : node.label);
  return out;
}

std::optional<int> id_of(const std::vector<MenuNode>& layout, const std::string& label) {
  for (const auto& node : layout) {
    if (node.label == label) return node.id;
  }
  return std::nullopt;
}

class TrayBusTest : public TrayIntegrationTest {};

// Start-up goes on without a watcher; the item registers once one appears, and again after the
// watcher restarts. What the desktop reads is the program's icon and menu.
TEST_F(TrayBusTest, RegistersWhenAWatcherAppearsAndShowsTheIconAndMenu) {
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  run_script(*app, [&] {
    ASSERT_TRUE(wait_on_main(*app, [&] { return app->window("main") != nullptr; }));
    EXPECT_EQ(on_main(*app, [&] { return app->tray().registered(); }), false);

    auto watcher = start_watcher();
    ASSERT_NE(watcher, nullptr);
    auto item = watcher->wait_for_registration();
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(wait_on_main(*app, [&] { return app->tray().registered(); }));

    auto host = TrayHost::connect();
    ASSERT_NE(host, nullptr);
    auto pixmaps = host->icon_pixmaps(*item);
    ASSERT_TRUE(pixmaps.has_value());
    ASSERT_EQ(pixmaps->size(), 1u);
    EXPECT_EQ((*pixmaps)[0].width, 128);
    EXPECT_EQ((*pixmaps)[0].height, 128);
    EXPECT_EQ((*pixmaps)[0].bytes, argb_of(tray_icon_image()));
    EXPECT_EQ(host->item_is_menu(*item), false);
    auto menu = host->menu_path(*item);
    ASSERT_TRUE(menu.has_value());
    auto layout = host->menu_layout(item->bus, *menu);
    ASSERT_TRUE(layout.has_value());
    EXPECT_EQ(labels_of(*layout),
              (std::vector<std::string>{"Pelmora を表示/非表示", "ファイルをアップロード\u2026",
                                        "-", "テスト通知", "-", "Pelmora を終了"}));

    watcher->stop();
    ASSERT_TRUE(wait_on_main(*app, [&] { return !app->tray().registered(); }));
    watcher = start_watcher();
    ASSERT_NE(watcher, nullptr);
    auto again = watcher->wait_for_registration();
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->bus, item->bus);
    EXPECT_TRUE(wait_on_main(*app, [&] { return app->tray().registered(); }));
  });
}

// Activate is the left click: it hides "main", then shows it. With the item registered a close
// request only hides "main": the window and the loop go on.
TEST_F(TrayBusTest, ActivateTogglesMainAndACloseRequestHidesIt) {
  auto watcher = start_watcher();
  ASSERT_NE(watcher, nullptr);
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  int exit_events = 0;
  auto count_exits = [&](host::App&, const host::RunEvent& event) {
    if (event.kind == host::RunEvent::Kind::ExitRequested ||
        event.kind == host::RunEvent::Kind::Exit) {
      ++exit_events;
    }
  };
  run_script(
      *app,
      [&] {
        auto item = watcher->wait_for_registration();
        ASSERT_TRUE(item.has_value());
        ASSERT_TRUE(wait_on_main(*app, [&] { return app->tray().registered(); }));
        ASSERT_TRUE(wait_on_main(*app, [&] { return main_visible(*app); }));
        auto host = TrayHost::connect();
        ASSERT_NE(host, nullptr);

        ASSERT_TRUE(host->call_item(*item, "Activate"));
        EXPECT_TRUE(wait_on_main(*app, [&] { return !main_visible(*app); }));
        ASSERT_TRUE(host->call_item(*item, "Activate"));
        EXPECT_TRUE(wait_on_main(*app, [&] { return main_visible(*app); }));

        // Neither of these is a left click.
        ASSERT_TRUE(host->call_item(*item, "SecondaryActivate"));
        EXPECT_EQ(on_main(*app, [&] { return main_visible(*app); }), true);

        EXPECT_EQ(on_main(*app, [&] { return app->window("main")->close().has_value(); }), true);
        EXPECT_TRUE(wait_on_main(*app, [&] { return !main_visible(*app); }));
        // Posted after the close: an exit it had asked for would have been handled by now.
        EXPECT_EQ(on_main(*app, [&] { return app->window("main") != nullptr; }), true);
        EXPECT_EQ(on_main(*app, [&] { return exit_events; }), 0);
      },
      count_exits);
}

// "テスト通知" reaches the session's notification server; "ファイルをアップロード…" is only noted
// by the tray's handler.
TEST_F(TrayBusTest, MenuClicksReachTheProgramsHandler) {
  auto daemon = test_support::NotificationDaemon::start();
  ASSERT_NE(daemon, nullptr);
  auto watcher = start_watcher();
  ASSERT_NE(watcher, nullptr);
  LogCapture log({"pelmora_desktop::tray"});
  auto app = make_program(&setup_app, /*notifications=*/true);
  ASSERT_NE(app, nullptr);
  run_script(*app, [&] {
    auto item = watcher->wait_for_registration();
    ASSERT_TRUE(item.has_value());
    auto host = TrayHost::connect();
    ASSERT_NE(host, nullptr);
    auto menu = host->menu_path(*item);
    ASSERT_TRUE(menu.has_value());
    auto layout = host->menu_layout(item->bus, *menu);
    ASSERT_TRUE(layout.has_value());

    auto test_notification = id_of(*layout, "テスト通知");
    ASSERT_TRUE(test_notification.has_value());
    ASSERT_TRUE(host->click(item->bus, *menu, *test_notification));
    wait_until([&] { return !daemon->received().empty(); }, std::chrono::seconds(30));
    auto received = daemon->received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "Pelmora");
    EXPECT_EQ(received[0].body, "トレイからのテスト通知");

    auto upload = id_of(*layout, "ファイルをアップロード\u2026");
    ASSERT_TRUE(upload.has_value());
    ASSERT_TRUE(host->click(item->bus, *menu, *upload));
    const LogRecord noted{"pelmora_desktop::tray", spdlog::level::debug,
                          "Tray upload_file event received; handled by the app menu handler"};
    EXPECT_TRUE(wait_on_main(*app, [&] {
      auto records = log.records();
      return std::ranges::find(records, noted) != records.end();
    }));
  });
  EXPECT_EQ(daemon->received().size(), 1u);
}

// With no watcher, nothing could bring a hidden "main" back: closing it ends the process with
// exit code 0 through the final exit event.
TEST_F(TrayBusTest, WithoutAWatcherClosingMainEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto app = make_program([](host::App& app) -> std::expected<void, host::SetupError> {
          auto ready = setup_app(app);
          app.post_to_main([&app] { std::ignore = app.window("main")->close(); });
          return ready;
        });
        if (app) {
          app->run([](host::App&, const host::RunEvent& event) {
            if (event.kind != host::RunEvent::Kind::Exit) return;
            std::fprintf(stderr, "exit event %d\n", event.exit_code);
            std::error_code ignored;
            std::filesystem::remove_all(home(), ignored);
          });
        }
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(0), "exit event 0");
}

// The session bus cannot be reached: the tray cannot be offered, and start-up ends through the
// program's fatal path with the tray's own text.
TEST_F(TrayBusTest, WithoutASessionBusStartUpFails) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/pelmora-no-bus", 1);
        install_fatal_path();
        // The process ends on the fatal path: this child's home goes first.
        set_fatal_handler([previous = take_fatal_handler()](const FatalInfo& info) {
          std::error_code ignored;
          std::filesystem::remove_all(home(), ignored);
          previous(info);
        });
        auto app = make_program();
        if (app) app->run({});
        std::_Exit(9);
      },
      ::testing::ExitedWithCode(101),
      "Failed to setup app: the tray icon cannot reach the session bus: ");
}

}  // namespace
}  // namespace pelmora_desktop::testing
