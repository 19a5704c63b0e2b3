// Closing window "main" where no tray shows the icon, on the fake host: the program ends at once
// when no upload runs, and only after the last run otherwise, with "main" hidden meanwhile.
#include "src/upload_runs.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "src/file_drop.h"
#include "src/menu.h"
#include "src/tray.h"
#include "tests/unit/program/upload_road_fixture.h"

namespace pelmora_desktop {
namespace {

using Exits = std::vector<int>;
using Lines = std::vector<std::string>;

// Puts the program in the state where closing "main" cannot leave it reachable through a tray
// icon: the tray is built, but its icon counts as not registered.
class CloseWithoutTrayTest : public testing::UploadRoadTest {
 protected:
  void SetUp() override {
    ASSERT_NE(app_.open_main_window(), nullptr);
    ASSERT_TRUE(build_tray(app_, nullptr).has_value());
    ASSERT_TRUE(install_file_drop_handler(app_, services_).has_value());
    // The handler keeps a share of the services for as long as it is installed. Uncounted,
    // runs_ended() would compare against 1 and never hold, and the destructor's wait would fail.
    ++handler_shares_;  // the drop handler's
    app_.fake_tray().set_registered(false);
  }
  testing::FakeWindow& main() { return *app_.fake_window("main"); }
  // The close request the user makes; whether the window stays.
  bool close_main() { return main().fire(host::WindowEventKind::CloseRequested).close_prevented(); }
  bool exited() { return !app_.exit_codes().empty(); }
};

TEST_F(CloseWithoutTrayTest, WithNothingRunningTheProgramEndsAtOnce) {
  EXPECT_FALSE(close_main());
  EXPECT_EQ(app_.exit_codes(), Exits{0});
  // No "hide" either: the close simply goes through.
  EXPECT_EQ(main().calls(), Lines{});
}

TEST_F(CloseWithoutTrayTest, AnOpenDialogKeepsTheProgramUntilItsRunEnds) {
  // The menu entry takes file URLs, not plain paths, hence the prefix.
  menu_upload(std::vector<std::string>{"file://" + make_file("a.txt").string()}, app_, services_);
  ASSERT_NE(dialog(), nullptr);
  EXPECT_TRUE(close_main());
  EXPECT_EQ(main().calls(), Lines{"hide"});
  EXPECT_FALSE(main().is_visible().value());
  EXPECT_FALSE(exited());

  // A cancelled run counts as ended like any other, so the exit held back by the close now
  // follows.
  cancel();
  ASSERT_TRUE(app_.pump_until([&] { return exited(); }));
  EXPECT_EQ(app_.exit_codes(), Exits{0});
  EXPECT_TRUE(uploaded().empty());
}

TEST_F(CloseWithoutTrayTest, AnUploadInFlightFinishesWithItsNotificationsThenTheProgramEnds) {
  std::promise<void> in_flight;
  std::promise<void> release;
  auto go_on = release.get_future().share();
  // Holds the upload in the middle of its token request. A promise can be set only once, so this
  // works for a single token call, which the one dropped file gives.
  fakes_.token->on_call = [&in_flight, go_on] {
    in_flight.set_value();
    go_on.wait();
  };
  auto in_flight_now = in_flight.get_future();
  const auto file = make_file("a.txt");
  main().fire(host::WindowEvent(host::WindowEventKind::DragDropped, {file}, {1, 2}));
  ASSERT_NE(dialog(), nullptr);
  confirm();
  // Polls with a zero wait instead of blocking, because this thread must keep running the app's
  // posted work for the upload to get this far.
  ASSERT_TRUE(app_.pump_until([&] {
    return in_flight_now.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }));

  EXPECT_TRUE(close_main());
  EXPECT_EQ(main().calls(), Lines{"hide"});
  EXPECT_FALSE(exited());

  release.set_value();
  ASSERT_TRUE(app_.pump_until([&] { return exited(); }));
  EXPECT_EQ(app_.exit_codes(), Exits{0});
  EXPECT_EQ(uploaded(), (std::vector<std::filesystem::path>{file}));
  // Both notifications are already there when the exit code appears, so the program did not end
  // ahead of them.
  EXPECT_EQ(fakes_.notifier->events(),
            (Lines{"progress 1", "completed a.txt https://share.pelmora.test/1"}));
}

}  // namespace
}  // namespace pelmora_desktop
