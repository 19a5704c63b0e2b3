// The deadline-bound waits: they give what came, and a miss fails the test instead of hanging it.
#include "tests/support/wait.h"

#include <chrono>
#include <optional>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace pelmora_desktop::testing {
namespace {

using namespace std::chrono_literals;

TEST(WaitUntil, TrueOnceTheConditionHoldsAndAFailureAtTheDeadline) {
  int polls = 0;
  // The condition is true on the third poll only, so a wait that polled once more after success
  // would be noticed by the count.
  EXPECT_TRUE(wait_until([&] { return ++polls == 3; }));
  EXPECT_EQ(polls, 3);

  // Starts as true, so the false checked afterwards must come from the wait.
  bool result = true;
  EXPECT_NONFATAL_FAILURE(result = wait_until([] { return false; }, 20ms),
                          "did not hold at the deadline");
  EXPECT_FALSE(result);
}

TEST(WaitForTask, GivesTheTasksValue) {
  EXPECT_EQ(run_task([]() -> runtime::Task<int> { co_return 7; }), std::optional<int>(7));
  EXPECT_TRUE(run_task([]() -> runtime::Task<void> { co_return; }));
}

TEST(WaitForTask, CancelsATaskThatMissesTheDeadlineAndWaitsForItToEnd) {
  // Sleeps for an hour, so it cannot end by itself within the 20 ms deadline and only a
  // cancellation can finish it.
  auto handle = runtime::spawn([]() -> runtime::Task<int> {
    auto forever = runtime::sleep_for(std::chrono::hours(1));
    co_await std::move(forever);
    co_return 1;
  });
  // Starts with a value, so the nullopt checked below must come from the wait.
  std::optional<int> result = 1;
  EXPECT_NONFATAL_FAILURE(result = wait_for_task(handle, 20ms), "did not end before the deadline");
  EXPECT_EQ(result, std::nullopt);
  EXPECT_TRUE(handle.finished()) << "the wait returns only once the cancelled task has ended";
}

}  // namespace
}  // namespace pelmora_desktop::testing
