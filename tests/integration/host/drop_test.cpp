// Real XDND drags onto a window: a drag source in a process of its own offers files (a name with
// a space, a Japanese name, a folder), a web address and file URIs that name no local file, and
// xdotool moves the pointer. Hovering
// and leaving gives entered, over and left; a drop gives the local paths and no leave; the page
// never sees the drag, so the window does not navigate.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "tests/integration/host/ui_fixture.h"
#include "tests/support/gtk/drag_source.h"

namespace pelmora_desktop::testing {
namespace {

using host::WindowEventKind;

struct Seen {
  WindowEventKind kind;
  std::vector<std::filesystem::path> paths;
  host::PhysicalPosition position;
};

class DropTest : public UiTest {
 protected:
  enum class Gesture { HoverAndLeave, Drop };

  void SetUp() override {
    folder_ = home() / ("dropped " + std::to_string(getpid()));
    std::filesystem::create_directories(folder_ / "a folder");
    for (const char* name : {"a file.txt", "日本語 ファイル.txt"}) {
      std::ofstream(folder_ / name) << "x";
    }
    paths_ = {folder_ / "a file.txt", folder_ / "日本語 ファイル.txt", folder_ / "a folder"};
    for (const auto& path : paths_) {
      gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
      uris_.emplace_back(uri);
      g_free(uri);
    }
    // No local file: left out. Nor is another host's file of a dropped path, nor a path with a
    // query, though GLib's reader takes the first for the local file and keeps "?b" in the name.
    uris_.insert(uris_.begin() + 1, "https://example.test/page");
    uris_.push_back("file://otherhost" + uris_.front().substr(std::string_view("file://").size()));
    uris_.push_back(uris_.front() + "?b");
  }

  // Drags the files onto window "main" and returns what its handlers saw, and the point in the
  // window's content where the pointer last was.
  std::vector<Seen> drag(Gesture gesture, host::PhysicalPosition& last_point,
                         std::vector<WindowEventKind>& run_events) {
    std::vector<Seen> seen;
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "", "");
    std::shared_ptr<host::Window> main;
    auto app =
        make_ui_app(std::move(pages), [&](host::App& app) -> std::expected<void, host::SetupError> {
          auto settings = main_on_start_page();
          settings.inner_size = {.width = 1280, .height = 800};
          settings.centered = true;
          if (auto opened = open_window(app, main, std::move(settings)); !opened) return opened;
          auto bar = host::MenuBar{
              .submenus = {std::make_shared<host::Submenu>(host::Submenu{
                  .title = "ファイル", .entries = {host::PredefinedMenuItem::CloseWindow}})}};
          if (auto set = app.menu().set_app_menu(bar); !set) {
            return std::unexpected(host::SetupError{set.error().message});
          }
          main->on_window_event([&](host::Window&, host::WindowEvent& event) {
            if (event.kind() == WindowEventKind::CloseRequested ||
                event.kind() == WindowEventKind::Destroyed) {
              return;
            }
            seen.push_back({event.kind(), event.paths(), event.position()});
          });
          return {};
        });
    EXPECT_NE(app, nullptr);
    if (!app) return seen;
    auto on_run_event = [&](host::App&, const host::RunEvent& event) {
      if (event.kind == host::RunEvent::Kind::WindowEvent && event.window_event &&
          event.window_label == "main") {
        run_events.push_back(*event.window_event);
      }
    };
    run_until(
        *app,
        [&] {
          return main && main->web_view().url().value_or("").ends_with("index.html") &&
                 gtk_widget_get_mapped(GTK_WIDGET(gtk_window_of(*app, "main")));
        },
        on_run_event);

    test_support::DragSource source(PELMORA_DRAG_SOURCE, uris_);
    EXPECT_TRUE(source.wait_for("ready"));
    // The middle of the web view, on the screen and in the window's content.
    GtkWidget* view = web_view_of(*app, "main");
    GtkWidget* top = gtk_widget_get_toplevel(view);
    int in_window_x = 0;
    int in_window_y = 0;
    gtk_widget_translate_coordinates(view, top, 640, 400, &in_window_x, &in_window_y);
    int origin_x = 0;
    int origin_y = 0;
    gdk_window_get_origin(gtk_widget_get_window(top), &origin_x, &origin_y);
    auto screen_point = [&](int offset) {
      return std::to_string(origin_x + in_window_x + offset) + " " +
             std::to_string(origin_y + in_window_y + offset);
    };

    // The pointer keeps moving over the window until the host has reported a motion after the
    // entry (a busy drag source merges the motions it has not sent yet), then leaves or drops.
    std::atomic<bool> over_seen = false;
    std::atomic<bool> ended = false;
    int offset = 0;
    std::thread pointer([&] {
      command_output(std::string("xdotool ") + test_support::DragSource::pick_up + " mousemove " +
                     screen_point(offset));
      while (!over_seen && offset < 100) {
        ++offset;
        command_output("xdotool sleep 0.1 mousemove " + screen_point(offset));
      }
      command_output(gesture == Gesture::Drop
                         ? "xdotool sleep 0.3 mouseup 1"
                         : std::string("xdotool sleep 0.3 ") +
                               test_support::DragSource::back_over_source + " sleep 0.3 mouseup 1");
      EXPECT_TRUE(source.wait_for("end"));
      ended = true;
    });
    const auto last =
        gesture == Gesture::Drop ? WindowEventKind::DragDropped : WindowEventKind::DragLeft;
    run_until(
        *app,
        [&] {
          for (const auto& s : seen) {
            if (s.kind == WindowEventKind::DragOver) over_seen = true;
          }
          return ended && !seen.empty() && seen.back().kind == last;
        },
        on_run_event);
    pointer.join();
    last_point = {static_cast<double>(in_window_x + offset),
                  static_cast<double>(in_window_y + offset)};
    EXPECT_TRUE(main->web_view().url().value_or("").ends_with("/index.html"))
        << main->web_view().url().value_or("");
    return seen;
  }

  std::filesystem::path folder_;
  std::vector<std::filesystem::path> paths_;
  std::vector<std::string> uris_;
};

std::vector<WindowEventKind> kinds_without_repeats(const std::vector<WindowEventKind>& kinds) {
  std::vector<WindowEventKind> out;
  for (auto kind : kinds) {
    if (out.empty() || out.back() != kind) out.push_back(kind);
  }
  return out;
}

std::vector<WindowEventKind> kinds_of(const std::vector<Seen>& seen) {
  std::vector<WindowEventKind> kinds;
  for (const auto& s : seen) kinds.push_back(s.kind);
  return kinds;
}

TEST_F(DropTest, HoveringAndLeavingGivesEnteredOverAndLeftButNoDrop) {
  host::PhysicalPosition point;
  std::vector<WindowEventKind> run_events;
  auto seen = drag(Gesture::HoverAndLeave, point, run_events);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(kinds_without_repeats(kinds_of(seen)),
            (std::vector<WindowEventKind>{WindowEventKind::DragEntered, WindowEventKind::DragOver,
                                          WindowEventKind::DragLeft}));
  EXPECT_EQ(seen.front().paths, paths_);
  EXPECT_EQ(run_events, kinds_of(seen));
}

TEST_F(DropTest, ADropGivesTheLocalPathsAndNoLeave) {
  host::PhysicalPosition point;
  std::vector<WindowEventKind> run_events;
  auto seen = drag(Gesture::Drop, point, run_events);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(kinds_without_repeats(kinds_of(seen)),
            (std::vector<WindowEventKind>{WindowEventKind::DragEntered, WindowEventKind::DragOver,
                                          WindowEventKind::DragDropped}));
  EXPECT_EQ(seen.front().paths, paths_);
  EXPECT_EQ(seen.back().paths, paths_);
  // Physical pixels of the window's content (scale 1 here): the menu bar is above the web view.
  EXPECT_EQ(seen.back().position, point);
  EXPECT_GT(point.y, 400);
  EXPECT_EQ(run_events, kinds_of(seen));
}

}  // namespace
}  // namespace pelmora_desktop::testing
