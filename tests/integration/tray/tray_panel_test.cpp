// The program's tray icon in a real tray host, gtk-sni-tray-standalone beside the watcher of its
// package, on a display of the test's own: a screenshot of a dark and of a light panel, each under
// a light and a dark theme of the program, shows the icon's glyph or its edge standing out from
// the panel by 3:1 or more.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "tests/integration/tray/tray_fixture.h"
#include "tests/support/private_display.h"
#include "tests/support/tied_child.h"

namespace pelmora_desktop::testing {
namespace {

// What a screenshot shows of the panel: its height (the top rows that end in its colour) and the
// pixels on it that are not its colour, which are the icon's.
struct PanelShot {
  int height = 0;
  std::vector<std::tuple<int, int, Rgb>> icon;
  bool operator==(const PanelShot&) const = default;

  // Whether the icon is drawn whole in `glyph`: as tall as half the panel at least, with pixels
  // of that colour.
  bool shows(Rgb glyph) const {
    if (icon.empty()) return false;
    const auto [low, high] =
        std::ranges::minmax(icon, {}, [](const auto& pixel) { return std::get<1>(pixel); });
    const auto in_glyph =
        std::ranges::count_if(icon, [&](const auto& pixel) { return std::get<2>(pixel) == glyph; });
    return 2 * (std::get<1>(high) - std::get<1>(low) + 1) >= height && in_glyph >= 4;
  }
};

// Main thread.
PanelShot shoot_panel(Rgb colour) {
  PanelShot out;
  GdkWindow* root = gdk_get_default_root_window();
  const int width = gdk_window_get_width(root);
  constexpr int rows = 96;
  GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, width, rows);
  if (shot == nullptr) return out;
  const guchar* pixels = gdk_pixbuf_get_pixels(shot);
  const int stride = gdk_pixbuf_get_rowstride(shot);
  const int channels = gdk_pixbuf_get_n_channels(shot);
  auto at = [&](int x, int y) {
    const guchar* p = pixels + y * stride + x * channels;
    return Rgb{p[0], p[1], p[2]};
  };
  while (out.height < rows && at(width - 1, out.height) == colour) ++out.height;
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < width; ++x) {
      if (at(x, y) != colour) out.icon.emplace_back(x, y, at(x, y));
    }
  }
  g_object_unref(shot);
  return out;
}

// How the icon stands out from the panel: the pixels at 3:1 or more, and how much of the icon's
// extent they span (1 when they reach across all of it, both ways).
struct Standing {
  int pixels = 0;
  int strong = 0;
  double most = 1;
  double span = 0;
};

Standing standing_of(const PanelShot& shot, Rgb panel) {
  Standing out;
  out.pixels = static_cast<int>(shot.icon.size());
  if (shot.icon.empty()) return out;
  int x0 = 1 << 20, x1 = -1, y0 = 1 << 20, y1 = -1;
  int sx0 = 1 << 20, sx1 = -1, sy0 = 1 << 20, sy1 = -1;
  for (const auto& [x, y, colour] : shot.icon) {
    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
    const double ratio = contrast(colour, panel);
    out.most = std::max(out.most, ratio);
    if (ratio < 3.0) continue;
    ++out.strong;
    sx0 = std::min(sx0, x), sx1 = std::max(sx1, x), sy0 = std::min(sy0, y), sy1 = std::max(sy1, y);
  }
  if (out.strong > 0) {
    out.span = std::min(static_cast<double>(sx1 - sx0 + 1) / (x1 - x0 + 1),
                        static_cast<double>(sy1 - sy0 + 1) / (y1 - y0 + 1));
  }
  return out;
}

class TrayPanelTest : public TrayIntegrationTest {
 protected:
  static void SetUpTestSuite() {
    TrayIntegrationTest::SetUpTestSuite();
    // No other test's window covers the panel there.
    use_private_display();
  }
};

TEST_F(TrayPanelTest, TheIconStandsOutOnADarkAndALightPanelUnderALightAndADarkTheme) {
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  struct Panel {
    const char* colour;
    Rgb rgb;
  };
  const Panel panels[] = {{"#202020", {0x20, 0x20, 0x20}}, {"#f6f5f4", {0xf6, 0xf5, 0xf4}}};
  run_script(*app, [&] {
    // Window "main" would cover the panel: nothing else is on this display.
    ASSERT_TRUE(wait_on_main(*app, [&] { return main_visible(*app); }));
    ASSERT_EQ(on_main(*app, [&] { return app->window("main")->hide().has_value(); }), true);
    // The watcher runs first and on its own: the host's own one (--watcher) owns its name before it
    // answers calls, and the host ends when its own call there fails (seen here, now and then).
    auto watcher = TiedChild::start({"status-notifier-watcher"});
    ASSERT_NE(watcher, nullptr);
    ASSERT_TRUE(wait_on_main(*app, [&] { return app->tray().registered(); }))
        << "the watcher did not take the icon" << (watcher->ended() ? " (it ended)" : "");
    for (const Panel& panel : panels) {
      auto host = TiedChild::start({"gtk-sni-tray-standalone", "--top", "--color", panel.colour});
      ASSERT_NE(host, nullptr);
      for (const bool dark : {false, true}) {
        SCOPED_TRACE(std::string("panel ") + panel.colour +
                     (dark ? ", dark theme" : ", light theme"));
        auto glyph = on_main(*app, [&] {
          g_object_set(gtk_settings_get_default(), "gtk-theme-name", "Adwaita",
                       "gtk-application-prefer-dark-theme", dark ? TRUE : FALSE, nullptr);
          return theme_colour("color");
        });
        ASSERT_TRUE(glyph.has_value());
        // Measured once the host has drawn the icon whole in this theme's glyph colour, and the
        // same twice in a row.
        std::optional<PanelShot> shot;
        const bool drawn = wait_on_main(*app, [&] {
          auto previous = std::move(shot);
          shot = shoot_panel(panel.rgb);
          return shot->shows(*glyph) && shot == previous;
        });
        ASSERT_TRUE(drawn) << "panel height " << (shot ? shot->height : 0) << ", "
                           << (shot ? shot->icon.size() : 0) << " icon pixels"
                           << (host->ended() ? "; the host ended" : "");
        const Standing standing = standing_of(*shot, panel.rgb);
        std::printf("panel %s, %s theme: %d icon pixels, %d at 3:1 or more, highest %.2f:1\n",
                    panel.colour, dark ? "dark" : "light", standing.pixels, standing.strong,
                    standing.most);
        // The glyph or its edge outlines the whole icon, not a speck of it.
        EXPECT_GE(standing.strong, 40);
        EXPECT_GE(standing.span, 0.75);
      }
    }
  });
}

}  // namespace
}  // namespace pelmora_desktop::testing
