/*
 * Checks that dispatch calls handlers in the order they were added, and that a handler may add
 * another during delivery without disturbing the round under way.
 */
#include "src/host/core/menu_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/fake_app.h"

namespace pelmora_desktop::host {
namespace {

TEST(MenuEventHandlers, EveryHandlerHearsEveryEventInRegistrationOrder) {
  testing::FakeApp app;
  MenuEventHandlers handlers;
  std::vector<std::string> heard;
  handlers.add([&](App&, const MenuEvent& e) { heard.push_back("tray:" + e.id); });
  handlers.add([&](App&, const MenuEvent& e) {
    heard.push_back("menu:" + e.id);
    // Registered while an event is delivered: hears only the next one.
    if (e.id == "quit")
      handlers.add([&](App&, const MenuEvent& l) { heard.push_back("late:" + l.id); });
  });
  handlers.dispatch(app, MenuEvent{"quit"});
  handlers.dispatch(app, MenuEvent{"upload_file"});
  // Two handlers hear "quit" and three hear "upload_file", which makes five entries; a late
  // handler joining its own round would add "late:quit".
  EXPECT_EQ(heard, (std::vector<std::string>{"tray:quit", "menu:quit", "tray:upload_file",
                                             "menu:upload_file", "late:upload_file"}));
}

}  // namespace
}  // namespace pelmora_desktop::host
