// The program's two windows as the user sees them: the menu bar above a web view of the window's
// inner size, centred, with the window icon, and the page's view of its own size, position and
// label. Window "main" is built before the bar is installed, the dialog window after it.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "tests/integration/host/ui_fixture.h"

namespace pelmora_desktop::testing {
namespace {

// The page says it listens, and measures itself when told to.
constexpr const char* kMeasuringPage =
    "var api = window.host_api_global;"
    "api.event.listen('measure', function () {"
    "  var view = api.webview.getCurrentWebview();"
    "  Promise.all([view.size(), view.position(), api.core.invoke('plugin:window|inner_size')])"
    "    .then(function (r) {"
    "      location.hash = encodeURIComponent(JSON.stringify({label: view.label,"
    "        global: window.__PELMORA_WINDOW_LABEL, size: r[0], position: r[1], inner: r[2]}));"
    "    }, function (e) { location.hash = encodeURIComponent(JSON.stringify({error: e})); });"
    "}).then(function () { api.event.emit('listening', null); });";

// Gives the text after the first '#', or an empty string when there is none. The test reads an
// empty result as "not measured yet".
std::string decoded_fragment(const std::string& url) {
  auto hash = url.find('#');
  if (hash == std::string::npos) return "";
  std::string out;
  for (std::size_t i = hash + 1; i < url.size(); ++i) {
    // An escape needs two characters after the '%'; one cut off at the end is copied as it stands.
    // "%7B" becomes the byte 0x7B, '{', and the loop's own step then passes the last digit. Bytes
    // are added one by one, so a character escaped as several bytes comes out as whole UTF-8.
    if (url[i] == '%' && i + 2 < url.size()) {
      out.push_back(static_cast<char>(std::stoi(url.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(url[i]);
    }
  }
  return out;
}

host::MenuBar a_bar() {
  auto upload = std::make_shared<host::MenuItem>(host::MenuItem{
      .id = "upload_file", .label = "ファイルをアップロード…", .accelerator = "CmdOrCtrl+U"});
  return host::MenuBar{.submenus = {std::make_shared<host::Submenu>(
                           host::Submenu{.title = "ファイル",
                                         .entries = {upload, host::PredefinedMenuItem::Separator,
                                                     host::PredefinedMenuItem::CloseWindow}})}};
}

class GeometryTest : public UiTest {};

// Each page emits "listening" once its listener is registered, the test answers with "measure",
// and the page writes its figures as JSON into its own URL fragment, which the test polls. Without
// the first step, "measure" could be sent before the page listens and be lost.
TEST_F(GeometryTest, BothWindowsShowTheBarAboveAWebViewOfTheirInnerSizeCentredWithTheIcon) {
  auto pages = std::make_unique<MapAssetSource>();
  pages->add_page("/index.html", "", kMeasuringPage);
  pages->add_page("/upload-settings.html", "", kMeasuringPage);
  std::mutex mutex;
  std::set<std::string> listening;  // guarded by `mutex`
  std::set<std::string> told;       // main thread
  std::map<std::string, std::shared_ptr<host::Window>> windows;
  std::optional<host::HostError> problem;

  auto app =
      make_ui_app(std::move(pages), [&](host::App& app) -> std::expected<void, host::SetupError> {
        // Registered before either window exists, so no page can announce itself too early to be
        // heard.
        app.events().listen("listening", [&](const host::Event& event) {
          std::scoped_lock lock(mutex);
          if (event.source) listening.insert(event.source->window_label);
        });
        auto main = app.create_window({.label = "main",
                                       .url = host::WebViewUrl::app("index.html"),
                                       .title = "Pelmora",
                                       .inner_size = {.width = 1280, .height = 800},
                                       .centered = true});
        if (!main) return std::unexpected(host::SetupError{main.error().message});
        windows["main"] = *main;
        // A refused bar does not fail the setup, which would be fatal to the process. The error is
        // kept and asserted after the run, where its message can be shown.
        if (auto set = app.menu().set_app_menu(a_bar()); !set) problem = set.error();
        auto dialog = app.create_window({.label = "upload-settings",
                                         .url = host::WebViewUrl::app("upload-settings.html"),
                                         .title = "アップロード設定",
                                         .inner_size = {.width = 520, .height = 760},
                                         .centered = true});
        if (!dialog) return std::unexpected(host::SetupError{dialog.error().message});
        windows["upload-settings"] = *dialog;
        return {};
      });
  ASSERT_NE(app, nullptr);

  std::map<std::string, nlohmann::json> measured;
  run_until(*app, [&] {
    for (const auto& [label, window] : windows) {
      // A window's first result is final; its URL is not read again.
      if (measured.contains(label)) continue;
      auto fragment = decoded_fragment(window->web_view().url().value_or(""));
      if (!fragment.empty()) {
        // Exceptions are turned off, so malformed JSON gives a discarded value and ends the wait
        // for this window, where a throw would leave a callback run by the GTK loop.
        measured[label] = nlohmann::json::parse(fragment, nullptr, false);
        continue;
      }
      bool ready = false;
      {
        // The lock covers just this lookup and is not held while emit_to runs host code.
        std::scoped_lock lock(mutex);
        ready = listening.contains(label);
      }
      // Told once the page listens and the web view has its size.
      if (ready && !told.contains(label) &&
          gtk_widget_get_allocated_height(web_view_of(*app, label)) > 1) {
        // A GTK widget reports a height of 1 until it is first laid out, hence the test for more
        // than 1 above. Noting the label here means a page is asked once, however many checks pass
        // before its fragment appears.
        told.insert(label);
        EXPECT_TRUE(app->events().emit_to(label, "measure", nullptr).has_value());
      }
    }
    // Labels enter `measured` only from `windows`, so equal sizes mean that both windows have
    // reported.
    return measured.size() == windows.size();
  });
  ASSERT_FALSE(problem.has_value()) << problem->message;

  struct Expected {
    const char* label;
    int width;
    int height;
  };
  for (const Expected& e : {Expected{"main", 1280, 800}, Expected{"upload-settings", 520, 760}}) {
    SCOPED_TRACE(e.label);
    GtkWindow* window = gtk_window_of(*app, e.label);
    ASSERT_NE(window, nullptr);
    auto bars = menu_bars(window);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(labels(bars[0]), std::vector<std::string>{"ファイル"});
    // The bar's height depends on theme and font, so it is read from the widget and used below for
    // the web view's offset and the window's full height.
    const int bar_height = gtk_widget_get_allocated_height(bars[0]);
    EXPECT_GT(bar_height, 0);

    const nlohmann::json size = {{"width", e.width}, {"height", e.height}};
    const auto& page = measured[e.label];
    EXPECT_EQ(page["label"], e.label) << page.dump();
    EXPECT_EQ(page["global"], e.label);
    // The whole object is compared here, so an extra key would fail; for `size` only the two
    // members count.
    EXPECT_EQ(page["inner"], size);
    EXPECT_EQ(page["size"]["width"], e.width);
    EXPECT_EQ(page["size"]["height"], e.height);
    EXPECT_EQ(page["position"]["x"], 0);
    // The position is relative to the window's content, so the web view starts where the bar ends.
    EXPECT_EQ(page["position"]["y"], bar_height);

    // As the X server has it: the bar and the web view, centred on the 1920x1080 screen.
    const auto xid = std::to_string(xid_of(window));
    // Kept in a named string because the match results point into it.
    const std::string geometry = command_output("xdotool getwindowgeometry " + xid);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        geometry, m, std::regex(R"(Position: (-?\d+),(-?\d+)[\s\S]*Geometry: (\d+)x(\d+))")))
        << geometry;
    const int x = std::stoi(m[1]), y = std::stoi(m[2]), width = std::stoi(m[3]),
              height = std::stoi(m[4]);
    EXPECT_EQ(width, e.width);
    EXPECT_EQ(height, e.height + bar_height);
    // The bar counts towards the centred height. With a bar of 25 pixels, "main" is 1280x825 and
    // belongs at x = 320, y = 127. The tolerance of 1 covers the half pixel lost when the
    // remainder is odd.
    EXPECT_NEAR(x, (1920 - width) / 2, 1);
    EXPECT_NEAR(y, (1080 - height) / 2, 1);

    // xprop draws each icon of the property under its size.
    const std::string icon = command_output("xprop -id " + xid + " _NET_WM_ICON");
    // rfind from position 0 tests for a prefix. The size is that of the fixture's default window
    // icon, and a failure prints just the first 80 characters because the drawing is long.
    EXPECT_EQ(icon.rfind("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32):", 0), 0u)
        << icon.substr(0, 80);
  }
}

}  // namespace
}  // namespace pelmora_desktop::testing
