// Windows of the GTK back end: labels, the close-request road, the end of the loop, and emit_to
// to windows that are there, gone, or after the loop.
#include <gtest/gtest.h>

#include "tests/integration/host/host_fixture.h"

namespace pelmora_desktop::testing {
namespace {

using host::RunEvent;
using host::WindowEventKind;

class WindowTest : public HostTest {};

TEST_F(WindowTest, ABuiltLabelCannotBeBuiltAgain) {
  auto pages = std::make_unique<MapAssetSource>();
  pages->add_page("/index.html", "", "");
  // Each result has two layers. An empty optional means the setup hook has not got that far, and
  // the expected inside tells whether the window was created. So `second.has_value()` ends the
  // loop below even when the creation was refused.
  std::optional<std::expected<std::shared_ptr<host::Window>, host::HostError>> first, second;
  auto app =
      make_app(std::move(pages), [&](host::App& app) -> std::expected<void, host::SetupError> {
        first = app.create_window(main_on_start_page());
        second = app.create_window(main_on_start_page());
        return {};
      });
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return second.has_value(); });
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_EQ(second->error().code, host::HostError::Code::LabelTaken);
  EXPECT_NE(second->error().message.find("\"main\""), std::string::npos);
  // The refused attempt must leave the first window in place: the label still leads to the very
  // same object, not to a replacement.
  EXPECT_EQ(app->window("main"), **first);
}

TEST_F(WindowTest, CreatingOffTheMainThreadFails) {
  auto pages = std::make_unique<MapAssetSource>();
  auto app = make_app(std::move(pages), {});
  ASSERT_NE(app, nullptr);
  // Starts out as a success holding a null pointer, so the failure asserted below can only come
  // from the thread's assignment.
  std::expected<std::shared_ptr<host::Window>, host::HostError> result;
  // The main thread sits in join() and turns no loop meanwhile, so the call has to fail at once.
  // Handing the work to the main thread and waiting for it would never end. The join also makes
  // `result` ready to read.
  std::thread([&] { result = app->create_window({.label = "x"}); }).join();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code, host::HostError::Code::NotMainThread);
}

// The page calls window.close(): handlers see a close request first; only an unprevented request
// destroys the window. The loop outlives its last window: ending it is the program's choice.
TEST_F(WindowTest, PageCloseGoesThroughTheCloseRequest) {
  struct Case {
    bool prevent;
    std::vector<std::string> window_events;
    bool window_left;
    int exit_code;
  };
  const Case cases[] = {
      {true, {"close-requested"}, true, 0},
      {false, {"close-requested", "destroyed"}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prevent ? "prevented" : "not prevented");
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "", "window.close();");
    // What the handlers capture by reference is declared before `app`, so it is destroyed after
    // it.
    std::vector<std::string> seen;
    std::vector<std::string> run_events;
    std::shared_ptr<host::Window> main;
    auto app =
        make_app(std::move(pages), [&](host::App& app) -> std::expected<void, host::SetupError> {
          if (auto opened = open_window(app, main); !opened) return opened;
          main->on_window_event([&](host::Window&, host::WindowEvent& event) {
            if (event.kind() == WindowEventKind::CloseRequested) {
              seen.push_back("close-requested");
              if (c.prevent) event.prevent_close();
            } else {
              // Any kind other than a close request lands here, so an unexpected extra event makes
              // `seen` longer than the case allows.
              seen.push_back("destroyed");
            }
          });
          return {};
        });
    ASSERT_NE(app, nullptr);
    // A prevented close is over once the request is seen. Otherwise the loop goes on until the
    // label is gone. `seen` is checked first because the label is also missing before the window
    // is built.
    int code = run_until(
        *app, [&] { return !seen.empty() && (c.prevent || app->window("main") == nullptr); },
        [&](host::App&, const RunEvent& event) {
          switch (event.kind) {
            case RunEvent::Kind::Ready:
              run_events.push_back("ready");
              break;
            case RunEvent::Kind::ExitRequested:
              run_events.push_back("exit-requested");
              break;
            case RunEvent::Kind::Exit:
              run_events.push_back("exit");
              break;
            case RunEvent::Kind::WindowEvent:
              run_events.push_back("window");
              break;
          }
        });
    EXPECT_EQ(seen, c.window_events);
    EXPECT_EQ(app->window("main") != nullptr, c.window_left);
    // `main` keeps the object alive after its window is destroyed; a call on it then returns an
    // error instead of a value.
    EXPECT_EQ(main->is_visible().has_value(), c.window_left);
    EXPECT_EQ(code, c.exit_code);
    // With two entries at least, front() and back() exist and are different events.
    ASSERT_GE(run_events.size(), 2u);
    EXPECT_EQ(run_events.front(), "ready");
    EXPECT_EQ(run_events.back(), "exit");
  }
}

TEST_F(WindowTest, EmitToFailsForAWindowThatIsGoneAndAfterTheLoop) {
  auto pages = std::make_unique<MapAssetSource>();
  pages->add_page("/index.html", "", "");
  std::vector<std::expected<void, host::HostError>> results;
  auto app =
      make_app(std::move(pages), [&](host::App& app) -> std::expected<void, host::SetupError> {
        for (const char* label : {"main", "upload-settings"}) {
          if (!app.create_window({.label = label, .url = host::WebViewUrl::app("index.html")})) {
            return std::unexpected(host::SetupError{"no window"});
          }
        }
        // Nobody listens there: delivered to no page, and no failure.
        results.push_back(app.events().emit_to("upload-settings", "pending-upload-info", 1));
        (void)app.window("upload-settings")->destroy();
        results.push_back(app.events().emit_to("upload-settings", "pending-upload-info", 2));
        return {};
      });
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] { return results.size() == 2; });
  // Nothing destroyed "main", so this failure is put down to the ended loop and not to a missing
  // window.
  results.push_back(app->events().emit_to("main", "pending-upload-info", 3));

  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].has_value());
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().code, host::HostError::Code::WindowGone);
  EXPECT_EQ(results[1].error().message, "window \"upload-settings\" no longer exists");
  ASSERT_FALSE(results[2].has_value());
  EXPECT_EQ(results[2].error().code, host::HostError::Code::LoopEnded);
}

}  // namespace
}  // namespace pelmora_desktop::testing
