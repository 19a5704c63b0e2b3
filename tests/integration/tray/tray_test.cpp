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

// What a desktop shows of the program's template icon: the glyph (the pixels the template draws),
// and around it the edge (pixels the template leaves clear but the icon shows), each in one colour.
struct Shown {
  bool glyph_opaque = true;
  std::set<Rgb> glyph;
  std::set<Rgb> edge;
  // Whether every pixel next to the glyph is part of the edge, and the edge stays within
  // `edge_reach` pixels of the glyph.
  bool edge_surrounds = true;
  bool edge_hugs = true;
};

constexpr int edge_reach = 8;

Shown shown_of(const Pixmap& pixmap, std::span<const std::uint8_t> rgba) {
  Shown out;
  if (pixmap.bytes.size() != rgba.size() || pixmap.width <= 0) {
    out.glyph_opaque = false;
    return out;
  }
  const int width = pixmap.width;
  const int height = pixmap.height;
  auto ink = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < width && y < height &&
           rgba[(static_cast<std::size_t>(y) * width + x) * 4 + 3] != 0;
  };
  auto glyph_within = [&](int x, int y, int reach) {
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) {
        if (ink(x + dx, y + dy)) return true;
      }
    }
    return false;
  };
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto* argb = &pixmap.bytes[(static_cast<std::size_t>(y) * width + x) * 4];
      const Rgb colour{argb[1], argb[2], argb[3]};
      if (ink(x, y)) {
        if (argb[0] != 255) out.glyph_opaque = false;
        out.glyph.insert(colour);
      } else if (argb[0] != 0) {
        out.edge.insert(colour);
        if (!glyph_within(x, y, edge_reach)) out.edge_hugs = false;
      } else if (glyph_within(x, y, 1)) {
        out.edge_surrounds = false;
      }
    }
  }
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

class TrayBusTest : public TrayIntegrationTest {
 protected:
  // Runs the program (with notifications if asked) against a watcher of its own; `script` runs as
  // the desktop's tray host once the watcher has the item.
  void with_registered_item(
      std::function<void(host::App&, const test_support::RegisteredItem&, TrayHost&)> script,
      bool notifications = false) {
    auto watcher = start_watcher();
    ASSERT_NE(watcher, nullptr);
    auto app = make_program(&setup_app, notifications);
    ASSERT_NE(app, nullptr);
    run_script(*app, [&] {
      auto item = watcher->wait_for_registration();
      ASSERT_TRUE(item.has_value());
      auto host = TrayHost::connect();
      ASSERT_NE(host, nullptr);
      script(*app, *item, *host);
    });
  }
};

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
    EXPECT_TRUE(shown.glyph_opaque);
    EXPECT_EQ(shown.glyph.size(), 1u);
    EXPECT_EQ(shown.edge.size(), 1u);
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

// The template icon is its glyph in the theme's text colour on an edge in black or white, so that
// it stands out on a tray's panel of any colour, whether the panel follows the theme or not; a
// change of theme sends the desktop a new icon. A text colour that is neither dark nor light enough
// for that is moved away from its edge.
TEST_F(TrayBusTest, TheTemplateIconStandsOutOnAnyPanelInEveryThemeAndFollowsAChange) {
  struct Theme {
    const char* name;
    bool dark;
    // A style sheet over the theme, for a text colour that no theme at hand has.
    const char* css = nullptr;
  };
  // Each one shows the icon in other colours than the one before.
  const Theme themes[] = {{"Adwaita", false},
                          {"Adwaita", true},
                          {"HighContrast", false},
                          {"HighContrastInverse", false},
                          {"Adwaita", false, ".background { color: #808080; }"}};
  // Dark and light panels, a coloured one, and the greys on which black and white stand out least.
  const Rgb panels[] = {{0x20, 0x20, 0x20}, {0, 0, 0},          {0x3c, 0x3c, 0x3c},
                        {0x76, 0x76, 0x76}, {0x80, 0x80, 0x80}, {0x3d, 0xae, 0xe9},
                        {0xf6, 0xf5, 0xf4}, {255, 255, 255}};
  const std::set<Rgb> black_or_white = {{0, 0, 0}, {255, 255, 255}};
  with_registered_item(
      [&](host::App& app, const test_support::RegisteredItem& item, TrayHost& host) {
        host.count_new_icons(item);
        auto before = on_main(app, [] {
          gchar* name = nullptr;
          gboolean dark = FALSE;
          g_object_get(gtk_settings_get_default(), "gtk-theme-name", &name,
                       "gtk-application-prefer-dark-theme", &dark, nullptr);
          std::pair<std::string, bool> out{name != nullptr ? name : "", dark != FALSE};
          g_free(name);
          return out;
        });
        ASSERT_TRUE(before.has_value());
        GtkCssProvider* sheet = nullptr;
        // Returns the theme's text colour and window background.
        auto set_theme = [&](const Theme& theme) {
          return on_main(app, [&] {
            if (sheet != nullptr) {
              gtk_style_context_remove_provider_for_screen(gdk_screen_get_default(),
                                                           GTK_STYLE_PROVIDER(sheet));
              g_clear_object(&sheet);
            }
            if (theme.css != nullptr) {
              sheet = gtk_css_provider_new();
              gtk_css_provider_load_from_data(sheet, theme.css, -1, nullptr);
              gtk_style_context_add_provider_for_screen(gdk_screen_get_default(),
                                                        GTK_STYLE_PROVIDER(sheet),
                                                        GTK_STYLE_PROVIDER_PRIORITY_USER);
            }
            g_object_set(gtk_settings_get_default(), "gtk-theme-name", theme.name,
                         "gtk-application-prefer-dark-theme", theme.dark ? TRUE : FALSE, nullptr);
            return std::pair{theme_colour("color"), theme_colour("background-color")};
          });
        };
        auto shown_now = [&]() -> std::optional<Shown> {
          auto pixmaps = host.icon_pixmaps(item);
          if (!pixmaps || pixmaps->size() != 1) return std::nullopt;
          return shown_of((*pixmaps)[0], tray_icon_image());
        };
        auto first = shown_now();
        ASSERT_TRUE(first.has_value());
        auto previous = std::pair{first->glyph, first->edge};
        int new_icons = 0;
        for (std::size_t i = 0; i < std::size(themes); ++i) {
          const Theme& theme = themes[i];
          SCOPED_TRACE(std::string(theme.name) + (theme.dark ? " dark" : "") +
                       (theme.css != nullptr ? theme.css : ""));
          auto colours = set_theme(theme);
          ASSERT_TRUE(colours.has_value());
          const auto [text, window] = *colours;
          auto shown = shown_now();
          ASSERT_TRUE(shown.has_value());
          EXPECT_TRUE(shown->glyph_opaque);
          EXPECT_TRUE(shown->edge_surrounds);
          EXPECT_TRUE(shown->edge_hugs);
          ASSERT_EQ(shown->glyph.size(), 1u);
          ASSERT_EQ(shown->edge.size(), 1u);
          const Rgb glyph = *shown->glyph.begin();
          const Rgb edge = *shown->edge.begin();
          EXPECT_TRUE(black_or_white.contains(edge));
          if (theme.css == nullptr) {
            EXPECT_EQ(glyph, text);
          } else {
            EXPECT_NE(glyph, text);
          }
          // The least contrast asked of graphics that must be seen, by the glyph or by its edge.
          for (const Rgb& panel : panels) {
            EXPECT_GE(std::max(contrast(glyph, panel), contrast(edge, panel)), 3.0)
                << "panel " << std::get<0>(panel) << "," << std::get<1>(panel) << ","
                << std::get<2>(panel);
          }
          EXPECT_GE(std::max(contrast(glyph, window), contrast(edge, window)), 3.0);
          const auto now = std::pair{shown->glyph, shown->edge};
          // The first theme may be the one the session had.
          if (i > 0) {
            EXPECT_NE(now, previous);
          }
          if (now != previous) {
            EXPECT_TRUE(host.wait_for_new_icons(++new_icons));
          }
          previous = now;
        }
        set_theme({before->first.c_str(), before->second});
      });
}

// How a rendering of the symbolic icon at the template's size matches the template: the glyph's
// inner pixels (those whose neighbours are all glyph too) in `glyph`, the pixels near it outside
// (none of the glyph next to them, some within 3) in white, the far ones clear. Counts misses.
struct Rendered {
  int glyph_misses = 0;
  int edge_misses = 0;
  int far_misses = 0;
};

// Main thread.
Rendered compare_rendering(GdkPixbuf* pixbuf, std::span<const std::uint8_t> rgba, Rgb glyph) {
  Rendered out;
  constexpr int size = 128;
  if (pixbuf == nullptr || gdk_pixbuf_get_width(pixbuf) != size ||
      gdk_pixbuf_get_n_channels(pixbuf) != 4) {
    return {1, 1, 1};
  }
  auto ink = [&](int x, int y) {
    return x >= 0 && y >= 0 && x < size && y < size &&
           rgba[(static_cast<std::size_t>(y) * size + x) * 4 + 3] != 0;
  };
  auto ink_within = [&](int x, int y, int reach) {
    int count = 0;
    for (int dy = -reach; dy <= reach; ++dy) {
      for (int dx = -reach; dx <= reach; ++dx) count += ink(x + dx, y + dy) ? 1 : 0;
    }
    return count;
  };
  auto near = [](int a, int b) { return std::abs(a - b) <= 8; };
  const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const guchar* p = pixels + y * stride + x * 4;
      if (ink_within(x, y, 1) == 9) {
        if (!(p[3] == 255 && near(p[0], std::get<0>(glyph)) && near(p[1], std::get<1>(glyph)) &&
              near(p[2], std::get<2>(glyph)))) {
          ++out.glyph_misses;
        }
      } else if (ink_within(x, y, 1) == 0 && ink_within(x, y, 3) > 0) {
        if (!(p[3] == 255 && p[0] == 255 && p[1] == 255 && p[2] == 255)) ++out.edge_misses;
      } else if (ink_within(x, y, edge_reach) == 0 && p[3] != 0) {
        ++out.far_misses;
      }
    }
  }
  return out;
}

// The icon is offered by name too, as a symbolic icon in an icon theme folder of the program's
// own: a tray that draws symbolic icons in its panel's text colour fills the glyph with that and
// keeps a white edge; one that draws the file as it is shows a black glyph on that edge.
TEST_F(TrayBusTest, TheIconIsAlsoASymbolicIconByNameInAFolderOfItsOwn) {
  with_registered_item(
      [&](host::App& app, const test_support::RegisteredItem& item, TrayHost& host) {
        // Both are there when the tray first reads the item.
        const auto name = host.string_property(item, "IconName");
        const auto folder = host.string_property(item, "IconThemePath");
        ASSERT_TRUE(name.has_value() && folder.has_value());
        EXPECT_TRUE(name->ends_with("-symbolic")) << *name;
        EXPECT_TRUE(folder->starts_with(runtime_dir().string() + "/")) << *folder;
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(*folder) / "hicolor" /
                                                     "scalable" / "apps" / (*name + ".svg")));

        const Rgb red{255, 0, 0};
        auto rendered = on_main(app, [&] {
          GtkIconTheme* theme = gtk_icon_theme_new();
          gtk_icon_theme_set_screen(theme, gdk_screen_get_default());
          gtk_icon_theme_append_search_path(theme, folder->c_str());
          std::vector<Rendered> out;
          if (gtk_icon_theme_has_icon(theme, name->c_str())) {
            GtkIconInfo* info =
                gtk_icon_theme_lookup_icon(theme, name->c_str(), 128, GTK_ICON_LOOKUP_FORCE_SIZE);
            const GdkRGBA panel_text{1, 0, 0, 1};
            GdkPixbuf* recoloured = gtk_icon_info_load_symbolic(info, &panel_text, nullptr, nullptr,
                                                                nullptr, nullptr, nullptr);
            GdkPixbuf* as_is = gtk_icon_info_load_icon(info, nullptr);
            out.push_back(compare_rendering(recoloured, tray_icon_image(), red));
            out.push_back(compare_rendering(as_is, tray_icon_image(), {0, 0, 0}));
            g_clear_object(&recoloured);
            g_clear_object(&as_is);
            g_object_unref(info);
          }
          g_object_unref(theme);
          return out;
        });
        ASSERT_TRUE(rendered.has_value());
        ASSERT_EQ(rendered->size(), 2u) << "the icon theme has no " << *name;
        for (const Rendered& one : *rendered) {
          EXPECT_EQ(one.glyph_misses, 0);
          EXPECT_EQ(one.edge_misses, 0);
          EXPECT_EQ(one.far_misses, 0);
        }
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
  LogCapture log({"pelmora_desktop::tray", "pelmora_desktop::menu"});
  with_registered_item(
      [&](host::App& app, const test_support::RegisteredItem& item, TrayHost& host) {
        auto menu = host.menu_path(item);
        ASSERT_TRUE(menu.has_value());
        auto layout = host.menu_layout(item.bus, *menu);
        ASSERT_TRUE(layout.has_value());

        auto test_notification = id_of(*layout, "テスト通知");
        ASSERT_TRUE(test_notification.has_value());
        ASSERT_TRUE(host.click(item.bus, *menu, *test_notification));
        wait_until([&] { return !daemon->received().empty(); }, std::chrono::seconds(30));
        auto received = daemon->received();
        ASSERT_EQ(received.size(), 1u);
        EXPECT_EQ(received[0].summary, "Pelmora");
        EXPECT_EQ(received[0].body, "トレイからのテスト通知");

        auto upload = id_of(*layout, "ファイルをアップロード\u2026");
        ASSERT_TRUE(upload.has_value());
        ASSERT_TRUE(host.click(item.bus, *menu, *upload));
        const LogRecord noted{"pelmora_desktop::tray", spdlog::level::debug,
                              "Tray upload_file event received; handled by the app menu handler"};
        EXPECT_TRUE(wait_on_main(app, [&] {
          auto records = log.records();
          return std::ranges::find(records, noted) != records.end();
        }));
        // The application menu's handler hears the same click: one picker, one line.
        EXPECT_TRUE(wait_on_main(app, [] { return !open_pickers().empty(); }));
        const LogRecord opening{"pelmora_desktop::menu", spdlog::level::info,
                                "Opening file picker for upload"};
        EXPECT_EQ(std::ranges::count(log.records(), opening), 1);
        EXPECT_EQ(on_main(app, [] { return open_pickers().size(); }), 1u);
        on_main(app, [] {
          for (auto* picker : open_pickers()) gtk_window_close(GTK_WINDOW(picker));
          return true;
        });
      },
      /*notifications=*/true);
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
