/*
 * Fatal errors end the process, so most are provoked in a helper program and judged from outside
 * by exit code, standard error and standard output. A table holds one row per helper mode, and a
 * parameterised test turns each row into a test of its own. A thread that cannot be spawned has a
 * separate test, which sanitizer builds skip. The last test stays in this process: it swaps
 * handlers and lets a fatal error on a second thread come back as a failed result.
 */
#include "src/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "src/startup_thread.h"
#include "tests/unit/program/child_process.h"
#include "tests/unit/program/startup_fixtures.h"

namespace pelmora_desktop {
namespace {

using startup_test::ChildResult;
using startup_test::eight_mebibytes;
using startup_test::RecordingHandler;
using startup_test::run_child;

// How one way of ending the helper process must look from outside.
struct EndCase {
  const char* mode;
  int exit_code;
  // An empty pattern demands silence. The file's directory and the line and column numbers are
  // left open, so moving code in the helper breaks no row.
  const char* stderr_pattern;  // must match the whole of standard error
  // Compared exactly. The text of "main-fatal" has no line break, so it must be flushed although
  // the process ends in an error.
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

class FatalPathEnds : public testing::TestWithParam<EndCase> {};

TEST_P(FatalPathEnds, EndsTheProcessWithTheReport) {
  const EndCase& expected = GetParam();
  ChildResult child = run_child(STARTUP_HELPER_PATH, {expected.mode});
  // The order of these checks names the real cause: a failed spawn also leaves exit_code empty,
  // and a timeout would otherwise be reported as a plain death by signal.
  ASSERT_EQ(child.spawn_error, "");
  ASSERT_FALSE(child.timed_out) << "standard error so far: " << child.err;
  ASSERT_TRUE(child.exit_code.has_value())
      << "ended by signal " << child.term_signal.value_or(0) << "; standard error: " << child.err;
  EXPECT_EQ(*child.exit_code, expected.exit_code) << child.err;
  EXPECT_THAT(child.err, testing::MatchesRegex(expected.stderr_pattern));
  EXPECT_EQ(child.out, expected.stdout_text);
}

// Test names may hold only letters, digits and underscores, so "main-fatal" becomes "main_fatal".
// Two rows with the same mode would clash here.
INSTANTIATE_TEST_SUITE_P(Modes, FatalPathEnds, testing::ValuesIn(end_cases), [](const auto& info) {
  std::string name = info.param.mode;
  std::replace(name.begin(), name.end(), '-', '_');
  return name;
});

// The failed spawn reaches the caller as an ordinary error: the pattern covers all of standard
// error and has no "fatal internal error" line. The system's own wording varies, so any non-empty
// text up to the line break will do.
TEST(FatalPath, SpawnFailureNamesTheStackAndTheSystemError) {
#if PELMORA_SANITIZED
  GTEST_SKIP() << "the sanitizers' address space reservations defeat the address space limit";
#endif
  ChildResult child = run_child(STARTUP_HELPER_PATH, {"config-spawn-fails"});
  ASSERT_FALSE(child.timed_out);
  ASSERT_TRUE(child.exit_code.has_value()) << child.err;
  EXPECT_EQ(*child.exit_code, 101);
  EXPECT_THAT(child.err, testing::MatchesRegex(
                             "caller: application context failed during its creation [(]spawn "
                             "failed[)]: unable to create thread with 8MiB stack: [^\n]+\n"));
}

TEST(FatalHandlerChain, TakeLeavesTheStandardReportAndSetReplacesIt) {
  // Constructing the recorder installs it, which is why the take below returns it.
  RecordingHandler outer;
  // Taking the recorder out leaves a working chain behind, and the taken handler still records.
  FatalHandler taken = take_fatal_handler();
  ASSERT_TRUE(taken);
  // A handler only reports: called directly it returns, and the test goes on.
  taken(FatalInfo{"direct", std::source_location::current()});
  EXPECT_EQ(outer.messages(), std::vector<std::string>{"direct"});
  // Without putting the recorder back, the next message would go to the standard report and be
  // missing from the list.
  set_fatal_handler(taken);
  // The lambda has no return statement, so its int result must be spelled out to fit the template
  // argument.
  auto result = run_on_thread_with_stack<int>("pm-context", eight_mebibytes,
                                              []() -> int { fatal_error("through the chain"); });
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(outer.messages(), (std::vector<std::string>{"direct", "through the chain"}));
}

}  // namespace
}  // namespace pelmora_desktop
