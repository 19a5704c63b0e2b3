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

std::unique_ptr<TrayWatcher> start_watcher(unsigned long refusals = 0) {
  return TrayWatcher::start(TRAY_WATCHER_PATH, getpid(), refusals);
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

// A watcher that owns its name before it can take items refuses the first registrations: the
// item is offered again, each time after a longer pause, until it is taken; the log says so once.
TEST_F(TrayBusTest, ARefusedRegistrationIsTriedAgainAtGrowingPauses) {
  LogCapture log({"pelmora_desktop::host"});
  auto watcher = start_watcher(/*refusals=*/3);
  ASSERT_NE(watcher, nullptr);
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  run_script(*app, [&] {
    std::vector<test_support::Refusal> refusals;
    for (int i = 0; i < 3; ++i) {
      auto refusal = watcher->wait_for_refusal();
      ASSERT_TRUE(refusal.has_value()) << "refusal " << i;
      refusals.push_back(*refusal);
    }
    auto item = watcher->wait_for_registration();
    ASSERT_TRUE(item.has_value());
    EXPECT_EQ(item->bus, refusals[0].bus);
    ASSERT_TRUE(wait_on_main(*app, [&] { return app->tray().registered(); }));
    // Never sooner than the pauses, which double from a quarter of a second.
    EXPECT_GE(refusals[1].at - refusals[0].at, std::chrono::milliseconds(240));
    EXPECT_GE(refusals[2].at - refusals[1].at, std::chrono::milliseconds(490));
  });
  std::vector<LogRecord> refused;
  std::ranges::copy_if(log.records(), std::back_inserter(refused), [](const LogRecord& r) {
    return r.message.starts_with("the tray watcher refused the icon: ");
  });
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].level, spdlog::level::warn);
  EXPECT_NE(refused[0].message.find("UnknownObject"), std::string::npos);
  EXPECT_EQ(std::ranges::count(log.records(),
                               LogRecord{"pelmora_desktop::host", spdlog::level::info,
                                         "the tray watcher took the icon after 3 refusal(s)"}),
            1);
}

// A watcher that never takes the item is left when another one gets the name: that one has it
// at once.
TEST_F(TrayBusTest, AWatcherThatKeepsRefusingIsLeftForTheNextOne) {
  auto refusing = start_watcher(/*refusals=*/1000);
  ASSERT_NE(refusing, nullptr);
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  run_script(*app, [&] {
    ASSERT_TRUE(refusing->wait_for_refusal().has_value());
    ASSERT_TRUE(refusing->wait_for_refusal().has_value());
    EXPECT_EQ(on_main(*app, [&] { return app->tray().registered(); }), false);
    refusing->stop();
    auto watcher = start_watcher();
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(watcher->wait_for_registration().has_value());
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
  LogCapture log({"pelmora_desktop::tray", "pelmora_desktop::menu"});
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
    // The application menu's handler hears the same click: one picker, one line.
    EXPECT_TRUE(wait_on_main(*app, [] { return !open_pickers().empty(); }));
    const LogRecord opening{"pelmora_desktop::menu", spdlog::level::info,
                            "Opening file picker for upload"};
    EXPECT_EQ(std::ranges::count(log.records(), opening), 1);
    EXPECT_EQ(on_main(*app, [] { return open_pickers().size(); }), 1u);
    on_main(*app, [] {
      for (auto* picker : open_pickers()) gtk_window_close(GTK_WINDOW(picker));
      return true;
    });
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
