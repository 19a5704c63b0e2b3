/*
 * Runs coroutines on the one global Runtime and watches them from the ordinary test thread. A
 * typical test spawns a task, holds it at a known point with a oneshot channel or an atomic flag,
 * then sends, cancels or releases, and joins it through wait_for_task. A cancelled task joins
 * empty, which is how the tests tell it from one that ran to its end. Tests share the runtime's
 * threads, so tasks that would never end by themselves are cancelled or released before their test
 * is over.
 */
#include "src/base/runtime/runtime.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "src/base/failure/failure.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::runtime {
namespace {

using namespace std::chrono_literals;
using ::pelmora_desktop::testing::wait_for_task;
using ::pelmora_desktop::testing::wait_until;

Runtime& rt() {
  return Runtime::global();
}

TEST(RunBlocking, RunsTheJobOnTheBlockingPoolAndResumesTheCallerOnAWorker) {
  // Each flag starts at the opposite of what is expected, so one that was never set fails the
  // test.
  struct Seen {
    bool job_on_blocking = false;
    bool job_on_worker = true;
    bool caller_on_worker = false;
    bool caller_on_blocking = true;
    std::optional<int> value;
    bool void_job_ran = false;
  };
  auto handle = spawn([]() -> Task<Seen> {
    Seen seen;
    // Capturing seen by reference works because it lives in the frame of this coroutine, which
    // stays suspended until the job is done.
    auto value = co_await run_blocking([&seen] {
      seen.job_on_blocking = rt().in_blocking_thread();
      seen.job_on_worker = rt().in_worker_thread();
      return 7;
    });
    if (value) seen.value = *value;
    auto done = co_await run_blocking([&seen] { seen.void_job_ran = true; });
    // Both must hold: the job ran, and its result without a value came back as success.
    seen.void_job_ran = seen.void_job_ran && done.has_value();
    // Read after the last co_await, so it tells where the task was resumed rather than where it
    // started.
    seen.caller_on_worker = rt().in_worker_thread();
    seen.caller_on_blocking = rt().in_blocking_thread();
    co_return seen;
  });
  auto seen = wait_for_task(handle);
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->job_on_blocking);
  EXPECT_FALSE(seen->job_on_worker);
  EXPECT_TRUE(seen->caller_on_worker);
  EXPECT_FALSE(seen->caller_on_blocking);
  EXPECT_EQ(seen->value, 7);
  EXPECT_TRUE(seen->void_job_ran);
}

// A result type with no default constructor must still come through.
struct NoDefault {
  explicit NoDefault(int v) : value(v) {}
  int value;
};

TEST(RunBlocking, AThrowingJobGivesTheBackgroundTaskFailedError) {
  struct Case {
    const char* name;
    std::function<NoDefault()> job;
  };
  // All three must give the same fixed message. Text such as disk gone does not reach the caller,
  // and 42 shows that a thrown value need not derive from std::exception.
  const std::vector<Case> cases = {
      {"standard exception", []() -> NoDefault { throw std::runtime_error("disk gone"); }},
      {"non-standard exception", []() -> NoDefault { throw 42; }},
      {"system error",
       []() -> NoDefault { throw std::system_error(EIO, std::generic_category()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto handle = spawn([job = c.job]() -> Task<std::string> {
      auto result = co_await run_blocking(job);
      co_return result ? std::string("no error") : result.error().message;
    });
    EXPECT_EQ(wait_for_task(handle), "background task failed");
  }
  // The success path with the same type: 5 has to travel from the job to the awaiting task without
  // a default-constructed NoDefault at any stage.
  auto handle = spawn([]() -> Task<int> {
    auto result = co_await run_blocking([] { return NoDefault(5); });
    co_return result ? result->value : -1;
  });
  EXPECT_EQ(wait_for_task(handle), 5);
}

TEST(OneShot, DeliversAcrossThreadsOrReportsADroppedSender) {
  struct Case {
    const char* name;
    bool act_before_receive;
    bool send;  // false: the sender is destroyed unsent
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"sent from another thread while the receiver waits", false, true, "payload"},
      {"dropped on another thread while the receiver waits", false, false, std::nullopt},
      {"sent before the receive starts", true, true, "payload"},
      {"dropped before the receive starts", true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [tx, rx] = oneshot<std::string>();
    // The sender is taken by value, so it is destroyed on the thread that runs act when the call
    // ends. With send false, that destruction is the drop being tested.
    auto act = [send = c.send](OneShotSender<std::string> sender) {
      if (send) {
        EXPECT_TRUE(std::move(sender).send("payload"));
      }
    };
    // Joining here, before the task is spawned, makes sure the value or the drop is already in
    // place when receive starts.
    if (c.act_before_receive) std::thread(act, std::move(tx)).join();
    auto receiving = std::make_shared<std::atomic<bool>>(false);
    auto handle =
        spawn([rx = std::move(rx), receiving]() mutable -> Task<std::optional<std::string>> {
          // Set just before the receive, so the other thread acts when the task has started and is
          // at, or about to reach, its wait.
          receiving->store(true);
          co_return co_await rx.receive();
        });
    if (!c.act_before_receive) {
      ASSERT_TRUE(wait_until([&] { return receiving->load(); }));
      std::thread(act, std::move(tx)).join();
    }
    auto received = wait_for_task(handle);
    // There are two layers of optional: the outer one says that the task finished, the inner one
    // is what receive gave, empty for a dropped sender.
    ASSERT_TRUE(received);
    EXPECT_EQ(*received, c.expected);
  }
}

TEST(OneShot, SendingToADroppedReceiverFails) {
  // In the block that follows, gone takes over the receiver and destroys it at the closing brace;
  // rx is only an emptied shell from then on.
  auto [tx, rx] = oneshot<int>();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(std::move(tx).send(1));
}

TEST(Spawn, CapturesOfTheCallableLiveAsLongAsTheTask) {
  auto [tx, rx] = oneshot<int>();
  auto handle =
      spawn([text = std::string(1000, 'x'), rx = std::move(rx)]() mutable -> Task<std::size_t> {
        // The task suspends here, and by the time it resumes the lambda passed to spawn is gone
        // from the caller. A coroutine lambda reads its captures from the closure object, not from
        // its own frame, so spawn has to keep that object alive. The result is 1000 + 3 = 1003.
        auto extra = co_await rx.receive();
        co_return text.size() + static_cast<std::size_t>(extra.value_or(0));
      });
  std::thread([tx = std::move(tx)]() mutable { std::move(tx).send(3); }).join();
  EXPECT_EQ(wait_for_task(handle), 1003u);
}

// The task throws on a worker, after its first suspension; the process must end there, through
// the failure hook, and never come back to the waiting caller.
void wait_for_a_task_that_throws(std::function<void()> thrower) {
  // The hook runs in the child process of the death test. It writes straight to the descriptor and
  // leaves with _exit, so no stdio buffers or exit handlers are involved, and code 7 marks this
  // way out.
  base::set_failure_hook([](std::string_view message, std::source_location) {
    const std::string line = "hook: " + std::string(message) + "\n";
    [[maybe_unused]] auto written = ::write(STDERR_FILENO, line.data(), line.size());
    _exit(7);
  });
  auto handle = spawn([thrower = std::move(thrower)]() -> Task<int> {
    co_await sleep_for(0ms);
    thrower();
    co_return 1;
  });
  handle.wait();
  // Reached only if the failure did not end the process. Then both the exit code 0 and the extra
  // text on stderr make the death test fail.
  std::fputs("the caller went on\n", stderr);
  std::exit(0);
}

TEST(SpawnDeathTest, ATaskThatThrowsEndsTheProcessThroughTheFailureHook) {
  // The threadsafe style starts the test program anew for the child. A bare fork would copy only
  // the calling thread, leaving a runtime already started by earlier tests without its workers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The pattern is anchored at both ends, so the hook's line must be all that appears on stderr.
  EXPECT_EXIT(
      wait_for_a_task_that_throws([] { throw std::runtime_error("upload table corrupted"); }),
      ::testing::ExitedWithCode(7), "^hook: runtime: a task failed: upload table corrupted\n$");
  EXPECT_EXIT(wait_for_a_task_that_throws([] { throw 42; }), ::testing::ExitedWithCode(7),
              "^hook: runtime: a task failed: unknown exception\n$");
}

TEST(Spawn, JoinFromAnotherTaskHandsTheResultOutOnce) {
  auto [tx, rx] = oneshot<int>();
  // The producer waits for the send below, so it cannot be finished when the consumer is spawned:
  // 21 goes in and 42 comes out. The first join takes the result away, and the second finds
  // nothing.
  auto producer = spawn([rx = std::move(rx)]() mutable -> Task<int> {
    co_return (co_await rx.receive()).value_or(-1) * 2;
  });
  auto consumer = spawn([&producer]() -> Task<std::pair<std::optional<int>, std::optional<int>>> {
    auto first = co_await producer.join();
    auto second = co_await producer.join();
    co_return std::pair{first, second};
  });
  std::move(tx).send(21);
  auto joined = wait_for_task(consumer);
  ASSERT_TRUE(joined);
  EXPECT_EQ(joined->first, 42);
  EXPECT_EQ(joined->second, std::nullopt);
}

TEST(Spawn, CancellingAFinishedTaskKeepsItsResult) {
  auto handle = spawn([]() -> Task<int> { co_return 5; });
  // Waiting for the end first makes this a cancel after completion; without it the cancel could
  // win and the result would be empty.
  ASSERT_TRUE(wait_until([&] { return handle.finished(); }));
  handle.cancel();
  EXPECT_EQ(handle.wait(), 5);
}

// Each case starts a task that awaits one pending operation; cancelling the task must end that
// wait, so that nothing after it runs and the task joins empty.
TEST(Cancel, EndsThePendingOperationOfTheTask) {
  // Everything the operations wait on, shared by the tasks of one case. The sender is kept here
  // because a dropped one would end the receive by itself. held is declared after mutex and so
  // destroyed before it, which lets the guard unlock a mutex that still exists.
  struct Pending {
    OneShotSender<int> sender;
    OneShotReceiver<int> receiver;
    AsyncMutex mutex;
    std::optional<AsyncMutex::Guard> held;
    JoinHandle<int> other;
    // oneshot makes both ends in one call, so a second constructor is needed to split the pair
    // between two members.
    Pending() : Pending(oneshot<int>()) {}
    explicit Pending(std::pair<OneShotSender<int>, OneShotReceiver<int>> ends)
        : sender(std::move(ends.first)), receiver(std::move(ends.second)) {}
  };
  struct Case {
    const char* name;
    std::function<Task<void>(Pending&)> operation;
  };
  const std::vector<Case> cases = {
      {"sleep_for", [](Pending&) -> Task<void> { co_await sleep_for(1h); }},
      {"receive with the sender alive",
       [](Pending& p) -> Task<void> { co_await p.receiver.receive(); }},
      {"lock held by another task",
       [](Pending& p) -> Task<void> { auto guard = co_await p.mutex.lock(); }},
      {"join of a task that never ends", [](Pending& p) -> Task<void> { co_await p.other.join(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tasks hold this through the shared_ptr, so the reference given to the operation stays valid
    // while it is suspended.
    auto pending = std::make_shared<Pending>();
    // A task of its own holds the lock and a second one never ends.
    auto holder =
        spawn([pending]() -> Task<void> { pending->held.emplace(co_await pending->mutex.lock()); });
    ASSERT_TRUE(wait_for_task(holder));
    // never_tx stays in scope until the end of the loop body, so the task in other keeps waiting
    // until it is cancelled.
    auto [never_tx, never_rx] = oneshot<int>();
    pending->other = spawn([rx = std::move(never_rx)]() mutable -> Task<int> {
      co_return (co_await rx.receive()).value_or(0);
    });

    auto started = std::make_shared<std::atomic<bool>>(false);
    auto passed = std::make_shared<std::atomic<bool>>(false);
    auto handle = spawn([pending, started, passed, op = c.operation]() -> Task<void> {
      started->store(true);
      co_await op(*pending);
      passed->store(true);
    });
    // started is set before the operation begins, so the cancel may come just before the wait or
    // in the middle of it; both must end the task.
    ASSERT_TRUE(wait_until([&] { return started->load(); }));
    handle.cancel();
    EXPECT_FALSE(wait_for_task(handle));
    EXPECT_FALSE(passed->load());
    // Matters in the lock case: a cancelled waiter must have left the mutex's queue by the time
    // its task is joined.
    EXPECT_EQ(pending->mutex.waiting(), 0u);
    // Cancelled and then joined, so that this case leaves no task behind on the runtime.
    pending->other.cancel();
    wait_for_task(pending->other);
  }
}

// Holds an AsyncMutex in a task of its own until release() is called.
class LockHolder {
 public:
  // Returns once the task reports that it has the lock, so waiters started afterwards are certain
  // to queue.
  explicit LockHolder(AsyncMutex& mutex) {
    auto [tx, rx] = oneshot<int>();
    release_ = std::move(tx);
    // A local copy of the shared_ptr, so the task owns the flag too and does not need to capture
    // this.
    auto locked = locked_;
    handle_ = spawn([&mutex, locked, rx = std::move(rx)]() mutable -> Task<void> {
      auto guard = co_await mutex.lock();
      locked->store(true);
      // The guard lives in the coroutine's frame, so the lock is held for as long as this receive
      // is pending and is released when the task ends.
      co_await rx.receive();
    });
    wait_until([&] { return locked_->load(); });
  }
  // Also waits for the holder's task to end, so on return the guard is gone and the lock has
  // passed on. The reset keeps the used sender from being sent through twice.
  void release() {
    if (release_) std::move(*release_).send(0);
    release_.reset();
    wait_for_task(handle_);
  }

 private:
  std::shared_ptr<std::atomic<bool>> locked_ = std::make_shared<std::atomic<bool>>(false);
  std::optional<OneShotSender<int>> release_;
  JoinHandle<void> handle_;
};

// Starts one task per index that takes the lock and records its index; each is queued before
// the next starts.
std::vector<JoinHandle<void>> queue_waiters(AsyncMutex& mutex, int count,
                                            std::shared_ptr<std::vector<int>> order) {
  // The lock must already be held and its queue empty. Otherwise the first task would take the
  // lock at once and the count awaited below would not be reached.
  std::vector<JoinHandle<void>> waiters;
  for (int i = 0; i < count; ++i) {
    waiters.push_back(spawn([&mutex, order, i]() -> Task<void> {
      auto guard = co_await mutex.lock();
      order->push_back(i);  // guarded by the mutex under test
    }));
    wait_until([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); });
  }
  return waiters;
}

TEST(AsyncMutex, HandsTheLockToWaitersInArrivalOrder) {
  AsyncMutex mutex;
  LockHolder holder(mutex);
  auto order = std::make_shared<std::vector<int>>();
  auto waiters = queue_waiters(mutex, 6, order);
  holder.release();
  for (auto& waiter : waiters) EXPECT_TRUE(wait_for_task(waiter));
  EXPECT_EQ(*order, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndNeverTakesTheLock) {
  struct Case {
    const char* name;
    int cancelled;
    std::vector<int> expected;
  };
  // The number is the place in the queue of three; the two others must still run in their old
  // order, such as 0 and 2 when 1 is cancelled.
  const std::vector<Case> cases = {
      {"first waiter", 0, {1, 2}},
      {"middle waiter", 1, {0, 2}},
      {"last waiter", 2, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncMutex mutex;
    LockHolder holder(mutex);
    auto order = std::make_shared<std::vector<int>>();
    auto waiters = queue_waiters(mutex, 3, order);
    waiters[c.cancelled].cancel();
    // Joined before the count is read, so the cancellation is complete and 3 - 1 = 2 waiters
    // remain.
    EXPECT_FALSE(wait_for_task(waiters[c.cancelled]));
    EXPECT_EQ(mutex.waiting(), 2u);
    holder.release();
    for (auto& waiter : waiters) wait_for_task(waiter);
    EXPECT_EQ(*order, c.expected);
    // The lock is free again: nobody holds it on behalf of the cancelled waiter.
    auto after = spawn([&mutex]() -> Task<void> { auto guard = co_await mutex.lock(); });
    EXPECT_TRUE(wait_for_task(after));
  }
}

// More waiters than workers, each holding the lock across a suspension: if waiting blocked a
// worker thread, the holder could not resume and the test would hit its deadline.
TEST(AsyncMutex, KeepsMutualExclusionWithMoreWaitersThanWorkers) {
  AsyncMutex mutex;
  const int tasks = static_cast<int>(rt().worker_count()) * 4;
  constexpr int rounds = 10;
  auto inside = std::make_shared<std::atomic<int>>(0);
  auto overlaps = std::make_shared<std::atomic<int>>(0);
  // A plain int on purpose: only the mutex under test guards it, so two tasks in the section at
  // once could lose an increment and miss the final sum. With 4 workers there would be 16 tasks
  // and 160 increments.
  auto total = std::make_shared<int>(0);
  std::vector<JoinHandle<void>> handles;
  for (int t = 0; t < tasks; ++t) {
    handles.push_back(spawn([&mutex, inside, overlaps, total]() -> Task<void> {
      for (int r = 0; r < rounds; ++r) {
        auto guard = co_await mutex.lock();
        // fetch_add gives the value from before the addition, so anything but 0 means another task
        // was inside.
        if (inside->fetch_add(1) != 0) overlaps->fetch_add(1);
        co_await sleep_for(50us);
        ++*total;
        // Comes before the guard's destructor at the end of the round, so the next holder finds
        // the counter at 0.
        inside->fetch_sub(1);
      }
    }));
  }
  for (auto& handle : handles) EXPECT_TRUE(wait_for_task(handle));
  EXPECT_EQ(overlaps->load(), 0);
  EXPECT_EQ(*total, tasks * rounds);
}

TEST(AsyncMutex, GuardIsMovableAndUnlocksOnce) {
  AsyncMutex mutex;
  auto handle = spawn([&mutex]() -> Task<bool> {
    auto first = co_await mutex.lock();
    AsyncMutex::Guard moved = std::move(first);
    first.unlock();  // moved-from: must not release the lock held by `moved`
    const bool still_held = mutex.waiting() == 0;
    moved.unlock();
    // Can be reached only if moved really gave the lock back; otherwise the task would wait for
    // itself and never return a value.
    auto again = co_await mutex.lock();
    co_return still_held;
  });
  EXPECT_EQ(wait_for_task(handle), true);
}

TEST(FirstOf, ReturnsTheFirstToFinishAndCancelsTheOther) {
  auto [tx, rx] = oneshot<int>();
  auto receive_wins = spawn([rx = std::move(rx)]() mutable -> Task<std::size_t> {
    // The index follows the order of the arguments: 0 for the receive, 1 for the timer. The
    // hour-long sleep also shows that first_of does not wait for the loser to run out.
    auto result = co_await first_of(rx.receive(), sleep_for(1h));
    co_return result.index();
  });
  std::move(tx).send(1);
  EXPECT_EQ(wait_for_task(receive_wins), 0u);

  // kept_tx has to live until the end of the test: dropping it would complete the receive with an
  // empty result and could make index 0 win.
  auto [kept_tx, kept_rx] = oneshot<int>();
  auto timer_wins = spawn([rx = std::move(kept_rx)]() mutable -> Task<std::size_t> {
    auto result = co_await first_of(rx.receive(), sleep_for(1ms));
    co_return result.index();
  });
  EXPECT_EQ(wait_for_task(timer_wins), 1u);
}

}  // namespace
}  // namespace pelmora_desktop::runtime
