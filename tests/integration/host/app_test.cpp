// The GTK application: the setup hook's failure path and the notification facility.
#include <gtest/gtest.h>

#include <thread>

#include "tests/integration/host/host_fixture.h"

namespace pelmora_desktop::testing {
namespace {

class AppTest : public HostTest {};

// The host turns a failed setup into a fatal error with the hook's text; the process ends 101.
TEST_F(AppTest, AFailedSetupIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Stands in for the program's fatal path, which start-up installs.
        base::set_failure_hook([](std::string_view message, std::source_location) {
          std::fprintf(stderr, "handler saw [%.*s]\n", static_cast<int>(message.size()),
                       message.data());
        });
        auto context = context_with(std::make_unique<MapAssetSource>());
        host::AppBuilder builder;
        builder.setup([](host::App&) -> std::expected<void, host::SetupError> {
          return std::unexpected(host::SetupError{"no tray today"});
        });
        host::gtk::BackendGtk backend;
        auto app = backend.build(std::move(builder), std::move(context));
        if (app) host::gtk::run_loop(**app, {});
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(101), "handler saw \\[Failed to setup app: no tray today\\]");
}

// No notification server runs on the test's private bus: the failure comes back through `done`,
// on the facility's thread, while show() itself has returned at once.
TEST_F(AppTest, NotificationOutcomesComeBackOnTheFacilitysThread) {
  auto context = context_with(std::make_unique<MapAssetSource>());
  host::AppBuilder builder;
  builder.notifications();
  host::gtk::BackendGtk backend;
  auto app = backend.build(std::move(builder), std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  std::mutex mutex;
  std::optional<std::expected<void, host::NotificationError>> outcome;
  std::thread::id done_on;
  (*app)->notifications().show({"タイトル", "本文"}, [&](auto result) {
    std::scoped_lock lock(mutex);
    done_on = std::this_thread::get_id();
    outcome = std::move(result);
  });
  run_until(**app, [&] {
    std::scoped_lock lock(mutex);
    return outcome.has_value();
  });
  std::scoped_lock lock(mutex);
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->has_value());
  EXPECT_EQ(outcome->error().code, host::NotificationError::Code::ShowFailed);
  EXPECT_FALSE(outcome->error().message.empty());
  EXPECT_NE(done_on, std::this_thread::get_id());
}

}  // namespace
}  // namespace pelmora_desktop::testing
