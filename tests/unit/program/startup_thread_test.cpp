// The start-up thread: its stack and name, its result, and fatal errors that end it alone.
#include "src/startup_thread.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "src/fatal.h"
#include "tests/unit/program/startup_fixtures.h"

namespace pelmora_desktop {
namespace {

using startup_test::eight_mebibytes;
using startup_test::facts_of_this_thread;
using startup_test::RecordingHandler;
using startup_test::ThreadFacts;

// Linux keeps at most 15 characters of a thread name. "pelmora-context" is exactly 15 long and
// comes through whole, while "a-name-longer-than-fifteen" arrives as its first 15,
// "a-name-longer-t". A long name must be cut and not make the start fail.
TEST(RunOnThreadWithStack, GivesTheBodyItsStackAndName) {
  struct Case {
    std::string name;
    std::size_t stack_bytes;
    std::string seen_name;
  };
  const Case cases[] = {
      {"pelmora-context", eight_mebibytes, "pelmora-context"},
      {"a-name-longer-than-fifteen", 2 * 1024 * 1024, "a-name-longer-t"},
  };
  for (const Case& c : cases) {
    auto facts = run_on_thread_with_stack<ThreadFacts>(c.name, c.stack_bytes, facts_of_this_thread);
    ASSERT_TRUE(facts.has_value()) << facts.error().message;
    EXPECT_EQ(facts->name, c.seen_name);
    // At least what was asked for: glibc may hand out a larger cached stack of an ended thread.
    EXPECT_GE(facts->stack_bytes, c.stack_bytes) << c.name;
  }
}

TEST(RunOnThreadWithStack, BodyRunsOnAnotherThreadAndHandsBackAMoveOnlyResult) {
  const pthread_t caller = pthread_self();
  // A unique_ptr cannot be copied, so this compiles only if the result is moved out of the thread.
  // The body yields 0 when it finds itself on the caller's thread and 7 on another one.
  auto result = run_on_thread_with_stack<std::unique_ptr<int>>(
      "pm-test", eight_mebibytes,
      [caller] { return std::make_unique<int>(pthread_equal(caller, pthread_self()) ? 0 : 7); });
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(*result, nullptr);
  EXPECT_EQ(**result, 7);
}

TEST(RunOnThreadWithStack, VoidBodyRunsOnce) {
  int runs = 0;
  // runs is a plain int without a lock. Reading it below relies on the call returning after the
  // body has ended.
  auto result = run_on_thread_with_stack<void>("pm-test", eight_mebibytes, [&runs] { ++runs; });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(runs, 1);
}

TEST(RunOnThreadWithStack, ThreadThatCannotStartIsASpawnFailure) {
  struct Case {
    std::size_t stack_bytes;
    const char* message_pattern;
  };
  // The size is worded in bytes or in MiB: 1 stays "1-byte", and 2^62 / 2^20 = 2^42 gives
  // "4398046511104MiB". The pattern must match the whole message; its tail stands for the system's
  // reason, which may vary but has to be non-empty and on one line.
  const Case cases[] = {
      // Below the smallest stack the system accepts.
      {1, "unable to create thread with 1-byte stack: [^\n]+"},
      // More than any address space holds.
      {std::size_t{1} << 62, "unable to create thread with 4398046511104MiB stack: [^\n]+"},
  };
  for (const Case& c : cases) {
    bool ran = false;
    auto result = run_on_thread_with_stack<int>("pm-test", c.stack_bytes, [&ran] {
      ran = true;
      return 1;
    });
    ASSERT_FALSE(result.has_value()) << c.stack_bytes;
    EXPECT_EQ(result.error().kind, ConfigThreadError::Kind::SpawnFailed);
    EXPECT_THAT(result.error().message, testing::MatchesRegex(c.message_pattern));
    // A failed start must not fall back to running the body on the caller's thread.
    EXPECT_FALSE(ran);
  }
}

TEST(RunOnThreadWithStack, FatalErrorInTheBodyIsReportedThereAndEndsOnlyThatThread) {
  RecordingHandler recorder;
  bool after_fatal = false;
  auto result =
      run_on_thread_with_stack<int>("pm-context", eight_mebibytes, [&after_fatal]() -> int {
        // The lambda promises an int but has no return statement, so it depends on fatal_error
        // never coming back. after_fatal would show it if it did.
        fatal_error("table broke");
        after_fatal = true;
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ConfigThreadError::Kind::Fatal);
  EXPECT_EQ(result.error().message, "table broke");
  EXPECT_FALSE(after_fatal);
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"table broke"});
  // The handler runs on the failing thread, before the error reaches the caller as a result.
  EXPECT_EQ(recorder.threads(), std::vector<std::string>{"pm-context"});
}

TEST(RunOnThreadWithStack, ExceptionLeavingTheBodyIsAFatalError) {
  struct Case {
    std::move_only_function<int()> body;
    std::string message;
  };
  // Not const, because the loop moves each move-only body out of its case.
  Case cases[] = {
      {[]() -> int { throw std::runtime_error("no table"); }, "uncaught exception: no table"},
      {[]() -> int { throw std::string("text thrown"); }, "uncaught exception: text thrown"},
      {[]() -> int { throw 3; }, "uncaught exception of an unknown type"},
  };
  for (Case& c : cases) {
    // A fresh recorder for each case, so that the count of one message below covers this case
    // alone.
    RecordingHandler recorder;
    auto result = run_on_thread_with_stack<int>("pm-context", eight_mebibytes, std::move(c.body));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ConfigThreadError::Kind::Fatal);
    EXPECT_EQ(result.error().message, c.message);
    ASSERT_EQ(recorder.messages().size(), 1u);
    EXPECT_EQ(recorder.threads(), std::vector<std::string>{"pm-context"});
  }
}

}  // namespace
}  // namespace pelmora_desktop
