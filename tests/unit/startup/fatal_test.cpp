/*
 * Checks how a fatal error is reported and what it ends. Cases that end a process run a helper
 * program as a child, since the test process could not outlive them, and compare its exit code,
 * standard error and standard output with a table. The other cases call run_on_thread_with_stack
 * in this process and look at the value or the error it returns. Where a report is expected there,
 * a RecordingHandler takes the place of the handler chain for that scope, so the report lands in a
 * vector together with the name of the thread that made it.
 */
#include "src/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/unit/startup/child_process.h"

namespace pelmora_desktop {
namespace {

using startup_test::ChildResult;
using startup_test::run_child;

constexpr std::size_t eight_mebibytes = 8 * 1024 * 1024;

// How one way of ending the helper process must look from outside.
struct EndCase {
  // Passed to the helper as its one argument and also turned into the test's name, so each row
  // needs a mode of its own.
  const char* mode;
  int exit_code;
  const char* stderr_pattern;  // must match the whole of standard error
  // Compared for equality, unlike standard error. In "main-fatal" it shows that output still
  // buffered when the error struck is written out before the process ends.
  const char* stdout_text;
};

// Patterns are POSIX extended expressions; "\n" in them is a real line break.
const EndCase end_cases[] = {
    {"main-fatal", 101,
     "fatal internal error in thread 'main' at [^ ]*startup_helper[.]cpp:[0-9]+:[0-9]+: boom on "
     "main\n",
     "buffered before the error"},
    {"chained", 101,
     "telemetry saw: chained boom\n"
     "fatal internal error in thread 'main' at [^ ]*startup_helper[.]cpp:[0-9]+:[0-9]+: chained "
     "boom\n",
     ""},
    {"config-fatal", 101,
     "fatal internal error in thread 'pelmora-context' at [^ ]*startup_helper[.]cpp:[0-9]+:[0-9]+: "
     "context broke\n"
     "caller: application context failed during its creation [(]fatal[)]: context broke\n",
     ""},
    {"start-up-context-fatal", 101,
     "fatal internal error in thread 'app-context' at [^ ]*startup_helper[.]cpp:[0-9]+:[0-9]+: "
     "context broke\n"
     "pelmora: the generated application context failed during its creation\n",
     ""},
    {"config-exception", 101,
     "fatal internal error in thread 'pelmora-context' at [^ ]*fatal[.]cpp:[0-9]+:[0-9]+: "
     "uncaught exception: bad table\n"
     "caller: application context failed during its creation [(]fatal[)]: uncaught exception: "
     "bad table\n",
     ""},
    {"config-swallowed", 101,
     "fatal internal error in thread 'pelmora-context' at [^ ]*: swallowed boom\n"
     "caller: application context failed during its creation [(]fatal[)]: swallowed boom\n",
     ""},
    {"config-ok", 0, "", "caller: context 42\n"},
    {"uncaught", 101,
     "fatal internal error in thread 'main' at [^ ]*fatal[.]cpp:[0-9]+:[0-9]+: uncaught exception: "
     "escaped main\n",
     ""},
    {"uncaught-foreign", 101,
     "fatal internal error in thread 'main' at [^ ]*fatal[.]cpp:[0-9]+:[0-9]+: [(]no message[)]\n",
     ""},
    {"worker-fatal", 101,
     "fatal internal error in thread 'pm-worker' at [^ ]*startup_helper[.]cpp:[0-9]+:[0-9]+: "
     "worker "
     "broke\n",
     ""},
    {"reentrant", 101,
     "fatal internal error while reporting a fatal internal error: handler broke\n", ""},
    {"handler-throws", 101, "", ""},
};

// Holds no state; it makes each row of end_cases a test of its own, with its own child process and
// its own result.
class FatalPathEnds : public testing::TestWithParam<EndCase> {};

// The checks go from the outside in: a child that never started or ran out of time has no exit
// code worth comparing, so those cases stop the test before the report is looked at.
TEST_P(FatalPathEnds, EndsTheProcessWithTheReport) {
  const EndCase& expected = GetParam();
  ChildResult child = run_child(STARTUP_HELPER_PATH, {expected.mode});
  ASSERT_EQ(child.spawn_error, "");
  ASSERT_FALSE(child.timed_out) << "standard error so far: " << child.err;
  // A child ended by a signal has no exit code. This must stop the test, because the next line
  // dereferences the optional; value_or(0) only serves the failure text.
  ASSERT_TRUE(child.exit_code.has_value())
      << "ended by signal " << child.term_signal.value_or(0) << "; standard error: " << child.err;
  EXPECT_EQ(*child.exit_code, expected.exit_code) << child.err;
  // MatchesRegex must match the whole string, so a line too many before or after the report fails
  // as well as a missing one.
  EXPECT_THAT(child.err, testing::MatchesRegex(expected.stderr_pattern));
  EXPECT_EQ(child.out, expected.stdout_text);
}

// GoogleTest takes only letters, digits and underscores in these names, so "main-fatal" becomes
// "main_fatal". Two modes that differ only in '-' against '_' would collide.
INSTANTIATE_TEST_SUITE_P(Modes, FatalPathEnds, testing::ValuesIn(end_cases), [](const auto& info) {
  std::string name = info.param.mode;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

TEST(FatalPath, SpawnFailureNamesTheStackAndTheSystemError) {
#if PELMORA_SANITIZED
  // The skip returns from the test at once, so the child is not started in such a build.
  GTEST_SKIP() << "the sanitizers' address space reservations defeat the address space limit";
#endif
  ChildResult child = run_child(STARTUP_HELPER_PATH, {"config-spawn-fails"});
  ASSERT_FALSE(child.timed_out);
  ASSERT_TRUE(child.exit_code.has_value()) << child.err;
  EXPECT_EQ(*child.exit_code, 101);
  // The system's own error text differs between systems, so the pattern asks only for some text
  // without a line break after the stack size.
  EXPECT_THAT(child.err, testing::MatchesRegex(
                             "caller: application context failed during its creation [(]spawn "
                             "failed[)]: unable to create thread with 8MiB stack: [^\n]+\n"));
}

// What the config thread itself sees, read from inside it.
struct ThreadFacts {
  // Stays 0 when the attributes cannot be read, which makes the size comparison fail instead of
  // passing by chance.
  std::size_t stack_bytes = 0;
  std::string name;
};

// Has to run on the thread it describes, because both queries ask about pthread_self(). The tests
// therefore pass it as the body or call it inside the handler.
ThreadFacts facts_of_this_thread() {
  ThreadFacts facts;
  pthread_attr_t attributes;
  // On success this call initialises the attributes, which must then be destroyed; after a failure
  // there is nothing to destroy.
  if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
    pthread_attr_getstacksize(&attributes, &facts.stack_bytes);
    pthread_attr_destroy(&attributes);
  }
  // Linux keeps at most 15 characters of a thread name plus the terminating null. The array starts
  // zeroed, so a failed call leaves an empty name.
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  facts.name = name.data();
  return facts;
}

TEST(RunOnThreadWithStack, GivesTheBodyItsStackAndName) {
  struct Case {
    std::string name;
    std::size_t stack_bytes;
    // The name as the thread reads it back. "pelmora-context" has exactly 15 characters and stays
    // whole; the longer one is cut after its 15th, giving "a-name-longer-t".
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
  // The body yields 0 if it runs on the calling thread and 7 otherwise, so a 7 at the end shows
  // both that another thread ran it and that the pointer's content came back. The unique_ptr would
  // not compile if the result were copied on the way.
  auto result = run_on_thread_with_stack<std::unique_ptr<int>>(
      "pm-test", eight_mebibytes,
      [caller] { return std::make_unique<int>(pthread_equal(caller, pthread_self()) ? 0 : 7); });
  ASSERT_TRUE(result.has_value());
  ASSERT_NE(*result, nullptr);
  EXPECT_EQ(**result, 7);
}

TEST(RunOnThreadWithStack, VoidBodyRunsOnce) {
  // Written by the other thread and read here without a lock, which relies on the call returning
  // only after the body has ended.
  int runs = 0;
  auto result = run_on_thread_with_stack<void>("pm-test", eight_mebibytes, [&runs] { ++runs; });
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(runs, 1);
}

TEST(RunOnThreadWithStack, ThreadThatCannotStartIsASpawnFailure) {
  struct Case {
    std::size_t stack_bytes;
    const char* message_pattern;
  };
  // The message gives the size in MiB or in bytes: 1 is written as "1-byte", while 2^62 bytes
  // divided by 2^20 is 2^42, the 4398046511104 in the pattern.
  const Case cases[] = {
      // Below the smallest stack the system accepts.
      {1, "unable to create thread with 1-byte stack: [^\n]+"},
      // More than any address space holds.
      {std::size_t{1} << 62, "unable to create thread with 4398046511104MiB stack: [^\n]+"},
  };
  for (const Case& c : cases) {
    // Must stay false: when no thread can be created, the body may not run on the calling thread
    // instead.
    bool ran = false;
    auto result = run_on_thread_with_stack<int>("pm-test", c.stack_bytes, [&ran] {
      ran = true;
      return 1;
    });
    ASSERT_FALSE(result.has_value()) << c.stack_bytes;
    EXPECT_EQ(result.error().kind, ConfigThreadError::Kind::SpawnFailed);
    EXPECT_THAT(result.error().message, testing::MatchesRegex(c.message_pattern));
    EXPECT_FALSE(ran);
  }
}

// Replaces the handler chain for one test and puts the previous chain back afterwards.
class RecordingHandler {
 public:
  // The previous handler is taken in the initialiser list, before the body installs the new one.
  // The new handler captures this, so the recorder must outlive every report made while it is
  // installed.
  RecordingHandler() : previous_(take_fatal_handler()) {
    set_fatal_handler([this](const FatalInfo& info) {
      // The handler runs on the failing thread while the test may read from its own, so both sides
      // take the lock.
      std::lock_guard lock(mutex_);
      messages_.push_back(std::string(info.message.value_or("<none>")));
      // Read inside the handler, so the entry tells which thread ran the handler, not which one
      // installed it.
      threads_.push_back(facts_of_this_thread().name);
    });
  }
  // Also removes the handler that points at this object, so no later report can reach it after its
  // end.
  ~RecordingHandler() { set_fatal_handler(previous_); }

  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }
  std::vector<std::string> threads() {
    std::lock_guard lock(mutex_);
    return threads_;
  }

 private:
  FatalHandler previous_;
  std::mutex mutex_;
  std::vector<std::string> messages_;
  std::vector<std::string> threads_;
};

TEST(RunOnThreadWithStack, FatalErrorInTheBodyIsReportedThereAndEndsOnlyThatThread) {
  RecordingHandler recorder;
  bool after_fatal = false;
  // The body has no return statement, so its return type is spelled out; otherwise it would be
  // deduced as void.
  auto result =
      run_on_thread_with_stack<int>("pm-context", eight_mebibytes, [&after_fatal]() -> int {
        fatal_error("table broke");
        after_fatal = true;
      });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ConfigThreadError::Kind::Fatal);
  EXPECT_EQ(result.error().message, "table broke");
  EXPECT_FALSE(after_fatal);
  // Comparing the whole list also checks that the error was reported exactly once.
  EXPECT_EQ(recorder.messages(), std::vector<std::string>{"table broke"});
  EXPECT_EQ(recorder.threads(), std::vector<std::string>{"pm-context"});
}

TEST(RunOnThreadWithStack, ExceptionLeavingTheBodyIsAFatalError) {
  struct Case {
    // Can be moved but not copied, which is why the table is not const and the loop moves each
    // body out of its row.
    std::move_only_function<int()> body;
    std::string message;
  };
  Case cases[] = {
      {[]() -> int { throw std::runtime_error("no table"); }, "uncaught exception: no table"},
      {[]() -> int { throw std::string("text thrown"); }, "uncaught exception: text thrown"},
      {[]() -> int { throw 3; }, "uncaught exception of an unknown type"},
  };
  for (Case& c : cases) {
    // A new recorder for each row, so the count of one report below starts from none.
    RecordingHandler recorder;
    auto result = run_on_thread_with_stack<int>("pm-context", eight_mebibytes, std::move(c.body));
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind, ConfigThreadError::Kind::Fatal);
    // An exception derived from std::exception gives its what() text and a thrown std::string its
    // content; the thrown int has no text to show and gets a fixed message.
    EXPECT_EQ(result.error().message, c.message);
    ASSERT_EQ(recorder.messages().size(), 1u);
    EXPECT_EQ(recorder.threads(), std::vector<std::string>{"pm-context"});
  }
}

TEST(FatalHandlerChain, TakeLeavesTheStandardReportAndSetReplacesIt) {
  RecordingHandler outer;
  // Taking the recorder out leaves a working chain behind, and the taken handler still records.
  FatalHandler taken = take_fatal_handler();
  ASSERT_TRUE(taken);
  // Calls the handler directly rather than through fatal_error, so it records the message and the
  // test goes on.
  taken(FatalInfo{"direct", std::source_location::current()});
  EXPECT_EQ(outer.messages(), std::vector<std::string>{"direct"});
  set_fatal_handler(taken);
  auto result = run_on_thread_with_stack<int>("pm-context", eight_mebibytes,
                                              []() -> int { fatal_error("through the chain"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"direct", "through the chain"}));
}

}  // namespace
}  // namespace pelmora_desktop
