// The marshalling helper: a runtime task gets the main thread's answer, or LoopEnded when the
// posted work is dropped unrun.
#include "src/host/app.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/fake_app.h"

namespace pelmora_desktop::host {
namespace {

using Posted = testing::FakeApp::Posted;

TEST(CallOnMain, RunsOnTheMainThreadAndAnswersTheTask) {
  testing::FakeApp app;
  // Written inside the posted closure and read after the pump, so it shows which thread really ran
  // the work.
  std::thread::id ran_on;
  auto task = runtime::spawn([&]() -> runtime::Task<std::expected<int, HostError>> {
    co_return co_await call_on_main<int>(app, [&]() -> std::expected<int, HostError> {
      ran_on = std::this_thread::get_id();
      return 42;
    });
  });
  auto result = app.pump_task(task);
  ASSERT_TRUE(result.has_value());
  // The outer optional is pump_task's and the inner expected is the task's own answer, hence the
  // two checks and the double dereference below.
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CallOnMain, ErrorsPassThroughAndDroppedWorkEndsAsLoopEnded) {
  struct Case {
    Posted posted;
    HostError::Code code;
  };
  // The closure returns WindowGone in both rows. In the Drop row it never runs, so LoopEnded has
  // to come from call_on_main itself.
  for (auto c : {Case{Posted::Run, HostError::Code::WindowGone},
                 Case{Posted::Drop, HostError::Code::LoopEnded}}) {
    testing::FakeApp app;
    auto task = runtime::spawn([&]() -> runtime::Task<std::expected<int, HostError>> {
      co_return co_await call_on_main<int>(app, []() -> std::expected<int, HostError> {
        return std::unexpected(HostError{HostError::Code::WindowGone, "gone"});
      });
    });
    auto result = app.pump_task(task, c.posted);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, c.code);
  }
}

TEST(CreateWindowAsync, BuildsOnTheMainThreadAndKeepsLabelsUnique) {
  testing::FakeApp app;
  // Each call spawns a new task asking for the same label, and the task answers only whether a
  // window came back.
  auto build = [&] {
    return runtime::spawn([&]() -> runtime::Task<bool> {
      WindowSettings settings{.label = "upload-settings"};
      auto window = co_await app.create_window_async(std::move(settings));
      co_return window.has_value();
    });
  };
  auto first = build();
  EXPECT_EQ(app.pump_task(first), std::optional<bool>(true));
  auto second = build();
  // The first window is still alive, so its label is taken and the second task answers false.
  EXPECT_EQ(app.pump_task(second), std::optional<bool>(false));
  // The refused attempt must leave the first window registered under its label.
  ASSERT_NE(app.fake_window("upload-settings"), nullptr);
}

}  // namespace
}  // namespace pelmora_desktop::host
