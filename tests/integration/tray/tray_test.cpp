// The program's tray on a real session bus: a stand-in tray watcher in a process of its own, the
// test as the desktop's tray host, and window "main" under Xvfb.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <tuple>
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

using Rgb = std::tuple<int, int, int>;

// What a desktop shows of the program's template icon: whether every pixel has the template's
// opacity, and the colours of the opaque ones.
struct Shown {
  bool same_shape = true;
  std::set<Rgb> colours;
};

Shown shown_of(const Pixmap& pixmap, std::span<const std::uint8_t> rgba) {
  Shown out;
  if (pixmap.bytes.size() != rgba.size()) return {.same_shape = false, .colours = {}};
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (pixmap.bytes[i] != rgba[i + 3]) out.same_shape = false;
    if (pixmap.bytes[i] != 0) {
      out.colours.insert({pixmap.bytes[i + 1], pixmap.bytes[i + 2], pixmap.bytes[i + 3]});
    }
  }
  return out;
}

// Contrast ratio of two sRGB colours, as accessibility guidelines measure it (1 to 21).
double contrast(Rgb a, Rgb b) {
  auto luminance = [](Rgb c) {
    auto linear = [](int v) {
      const double s = v / 255.0;
      return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(std::get<0>(c)) + 0.7152 * linear(std::get<1>(c)) +
           0.0722 * linear(std::get<2>(c));
  };
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Main thread: the background a tray drawn in the current theme has, that of a plain window.
Rgb panel_background() {
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, GTK_STYLE_CLASS_BACKGROUND);
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_path(style, path);
  gtk_style_context_set_screen(style, gdk_screen_get_default());
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, "background-color", &colour, nullptr);
  Rgb out{static_cast<int>(std::lround(colour->red * 255)),
          static_cast<int>(std::lround(colour->green * 255)),
          static_cast<int>(std::lround(colour->blue * 255))};
  gdk_rgba_free(colour);
  g_object_unref(style);
  gtk_widget_path_unref(path);
  return out;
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
    auto shown = shown_of((*pixmaps)[0], tray_icon_image());
    EXPECT_TRUE(shown.same_shape);
    EXPECT_EQ(shown.colours.size(), 1u);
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

// The template icon is shown in a colour that stands out on a tray drawn in the theme, light or
// dark, and a change of theme sends the desktop a new icon.
TEST_F(TrayBusTest, TheTemplateIconStandsOutInEveryThemeAndFollowsAChange) {
  auto watcher = start_watcher();
  ASSERT_NE(watcher, nullptr);
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  struct Theme {
    const char* name;
    bool dark;
  };
  // Each one shows the icon in another colour than the one before.
  const Theme themes[] = {{"Adwaita", false},
                          {"Adwaita", true},
                          {"HighContrast", false},
                          {"HighContrastInverse", false}};
  run_script(*app, [&] {
    auto item = watcher->wait_for_registration();
    ASSERT_TRUE(item.has_value());
    auto host = TrayHost::connect();
    ASSERT_NE(host, nullptr);
    host->count_new_icons(*item);
    auto before = on_main(*app, [] {
      gchar* name = nullptr;
      gboolean dark = FALSE;
      g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name,
                   "gtk-application-prefer-dark-theme", &dark, nullptr);
      std::pair<std::string, bool> out{name != nullptr ? name : "", dark != FALSE};
      g_free(name);
      return out;
    });
    ASSERT_TRUE(before.has_value());
    auto set_theme = [&](const std::string& name, bool dark) {
      return on_main(*app, [&] {
        g_object_set(gtk_settings_get_default(), "gtk-theme-name", name.c_str(),
                     "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
        return panel_background();
      });
    };
    // With `panel`, also checks that the icon stands out on it.
    auto colour_shown = [&](std::optional<Rgb> panel) -> std::optional<Rgb> {
      auto pixmaps = host->icon_pixmaps(*item);
      if (!pixmaps || pixmaps->size() != 1) return std::nullopt;
      auto shown = shown_of((*pixmaps)[0], tray_icon_image());
      EXPECT_TRUE(shown.same_shape);
      if (shown.colours.size() != 1) return std::nullopt;
      // The least contrast asked of graphics that must be seen.
      if (panel) {
        EXPECT_GE(contrast(*shown.colours.begin(), *panel), 3.0);
      }
      return *shown.colours.begin();
    };
    auto previous = colour_shown(std::nullopt);
    ASSERT_TRUE(previous.has_value());
    int new_icons = 0;
    for (std::size_t i = 0; i < std::size(themes); ++i) {
      SCOPED_TRACE(std::string(themes[i].name) + (themes[i].dark ? " dark" : ""));
      auto panel = set_theme(themes[i].name, themes[i].dark);
      ASSERT_TRUE(panel.has_value());
      auto colour = colour_shown(*panel);
      ASSERT_TRUE(colour.has_value());
      // The first theme may be the one the session had.
      if (i > 0) {
        EXPECT_NE(*colour, *previous);
      }
      if (*colour != *previous) {
        EXPECT_TRUE(host->wait_for_new_icons(++new_icons));
      }
      previous = colour;
    }
    set_theme(before->first, before->second);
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
