#pragma once
// Fixtures of the tray's integration tests: the program's own setup hook on the GTK back end, and
// a test script that runs on a thread of its own, as the desktop would, while the test's thread
// runs the program's event loop.

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include "src/startup.h"
#include "tests/integration/host/host_fixture.h"

namespace pelmora_desktop::testing {

using Rgb = std::tuple<int, int, int>;

// Contrast ratio of two sRGB colours, as accessibility guidelines measure it (1 to 21).
inline double contrast(Rgb a, Rgb b) {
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

// Main thread: a colour of a plain window in the current theme, that a tray drawn in the theme has.
inline Rgb theme_colour(const char* property) {
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, GTK_STYLE_CLASS_BACKGROUND);
  GtkStyleContext* style = gtk_style_context_new();
  gtk_style_context_set_path(style, path);
  gtk_style_context_set_screen(style, gdk_screen_get_default());
  GdkRGBA* colour = nullptr;
  gtk_style_context_get(style, GTK_STATE_FLAG_NORMAL, property, &colour, nullptr);
  Rgb out{static_cast<int>(std::lround(colour->red * 255)),
          static_cast<int>(std::lround(colour->green * 255)),
          static_cast<int>(std::lround(colour->blue * 255))};
  gdk_rgba_free(colour);
  g_object_unref(style);
  gtk_widget_path_unref(path);
  return out;
}

class TrayIntegrationTest : public HostTest {
 protected:
  static void SetUpTestSuite() {
    HostTest::SetUpTestSuite();
    // The tray writes its symbolic icon into the runtime folder: the test's home holds it.
    std::filesystem::create_directories(runtime_dir());
    std::filesystem::permissions(runtime_dir(), std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", runtime_dir().c_str(), 1);
  }
  static std::filesystem::path runtime_dir() { return home() / "run"; }

  // The application as the program assembles it, with `setup` (the program's own by default)
  // as its setup hook, its dialogs, and notifications only where a test asks for them.
  std::unique_ptr<host::App> make_program(host::SetupHook setup = &setup_app,
                                          bool notifications = false) {
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "<p>start</p>", "");
    host::AppBuilder builder;
    if (notifications) builder.notifications();
    builder.setup(std::move(setup)).dialog();
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), context_with(std::move(pages)));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  // Runs the loop while `script` runs on a thread of its own; ends the loop when it returns.
  int run_script(host::App& app, std::function<void()> script, host::RunEventHandler events = {}) {
    std::atomic<bool> done = false;
    std::thread thread([&] {
      script();
      done = true;
    });
    const int code = run_until(
        app, [&] { return done.load(); }, std::move(events));
    thread.join();
    return code;
  }

  // From the script's thread: runs `f` on the main thread and returns its result, or nothing when
  // the loop did not run it in time.
  template <class F>
  static auto on_main(host::App& app, F f) -> std::optional<decltype(f())> {
    using T = decltype(f());
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    app.post_to_main([promise, f = std::move(f)]() mutable { promise->set_value(f()); });
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return std::nullopt;
    return future.get();
  }

  // From the script's thread: whether `condition` came to hold on the main thread in time.
  static bool wait_on_main(host::App& app, std::function<bool()> condition,
                           std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
      if (on_main(app, condition).value_or(false)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Main thread: the file pickers on screen.
  static std::vector<GtkWidget*> open_pickers() {
    std::vector<GtkWidget*> found;
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w != nullptr; w = w->next) {
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data))) {
        found.push_back(GTK_WIDGET(w->data));
      }
    }
    g_list_free(all);
    return found;
  }

  static bool main_visible(host::App& app) {
    auto main = app.window("main");
    return main && main->is_visible().value_or(false);
  }
};

}  // namespace pelmora_desktop::testing
