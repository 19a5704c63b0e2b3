// The marshalling helper: a runtime task gets the main thread's answer, or LoopEnded when the
// posted work is dropped unrun.
#include "src/host/app.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/fake_app.h"

namespace pelmora_desktop::host {
namespace {

using namespace std::chrono_literals;

// Plays the main thread: runs (or drops) posted work until the task ends or the deadline passes.
template <class T>
std::optional<T> drive(testing::FakeApp& app, runtime::JoinHandle<T>& task, bool drop) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!task.finished()) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "task did not finish";
      task.cancel();
      return std::nullopt;
    }
    if (drop) {
      app.drop_posted();
    } else {
      app.run_posted();
    }
    std::this_thread::sleep_for(1ms);
  }
  return task.wait();
}

TEST(CallOnMain, RunsOnTheMainThreadAndAnswersTheTask) {
  testing::FakeApp app;
  std::thread::id ran_on;
  auto task = runtime::spawn([&]() -> runtime::Task<std::expected<int, HostError>> {
    co_return co_await call_on_main<int>(app, [&]() -> std::expected<int, HostError> {
      ran_on = std::this_thread::get_id();
      return 42;
    });
  });
  auto result = drive(app, task, false);
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->has_value());
  EXPECT_EQ(**result, 42);
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(CallOnMain, ErrorsPassThroughAndDroppedWorkEndsAsLoopEnded) {
  struct Case {
    bool drop;
    HostError::Code code;
  };
  for (auto c :
       {Case{false, HostError::Code::WindowGone}, Case{true, HostError::Code::LoopEnded}}) {
    testing::FakeApp app;
    auto task = runtime::spawn([&]() -> runtime::Task<std::expected<int, HostError>> {
      co_return co_await call_on_main<int>(app, []() -> std::expected<int, HostError> {
        return std::unexpected(HostError{HostError::Code::WindowGone, "gone"});
      });
    });
    auto result = drive(app, task, c.drop);
    ASSERT_TRUE(result.has_value());
    ASSERT_FALSE(result->has_value());
    EXPECT_EQ(result->error().code, c.code);
  }
}

TEST(CreateWindowAsync, BuildsOnTheMainThreadAndKeepsLabelsUnique) {
  testing::FakeApp app;
  auto build = [&] {
    return runtime::spawn([&]() -> runtime::Task<bool> {
      WindowSettings settings{.label = "upload-settings"};
      auto window = co_await app.create_window_async(std::move(settings));
      co_return window.has_value();
    });
  };
  auto first = build();
  EXPECT_EQ(drive(app, first, false), std::optional<bool>(true));
  auto second = build();
  EXPECT_EQ(drive(app, second, false), std::optional<bool>(false));
  ASSERT_NE(app.fake_window("upload-settings"), nullptr);
}

}  // namespace
}  // namespace pelmora_desktop::host
