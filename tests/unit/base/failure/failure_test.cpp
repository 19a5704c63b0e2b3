/*
 * Checks how a fatal failure ends the process and how a thrown value becomes text. The endings run
 * under EXPECT_EXIT, which runs its statement in a child process and compares the exit code and
 * stderr there, so a hook installed in one does not reach the later checks. The text functions are
 * called directly in the test process.
 */
#include "src/base/failure/failure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "src/base/failure/callback_guard.h"

namespace pelmora_desktop::base {
namespace {

TEST(Failure, WithoutAHookOneLineAndExitCode101) {
  EXPECT_EXIT(fail("the loop lost its display"), testing::ExitedWithCode(101),
              "^fatal internal error at .*failure_test.cpp:[0-9]+:[0-9]+: the loop lost its "
              "display\n$");
}

TEST(Failure, TheInstalledHookDecidesAndAReturningHookStillEnds) {
  EXPECT_EXIT(
      {
        set_failure_hook([](std::string_view message, std::source_location) {
          // A string_view need not end in a null character, so its length goes in as the
          // precision.
          std::fprintf(stderr, "hook: %.*s\n", static_cast<int>(message.size()), message.data());
          std::fflush(stderr);
          // Code 7 tells the hook's own ending from the default 101.
          _exit(7);
        });
        fail("boom");
      },
      testing::ExitedWithCode(7), "^hook: boom\n$");
  EXPECT_EXIT(
      {
        set_failure_hook([](std::string_view, std::source_location) {});
        fail("returned");
      },
      testing::ExitedWithCode(101), "returned");
}

TEST(Failure, AnExceptionsTextWhateverWasThrown) {
  struct Case {
    std::exception_ptr thrown;
    std::optional<std::string> message;
    std::string described;
  };
  // An int carries no text: exception_message gives nullopt for it, while describe_exception falls
  // back to a fixed phrase.
  const Case cases[] = {
      {std::make_exception_ptr(std::runtime_error("disk full")), "disk full", "disk full"},
      {std::make_exception_ptr(std::string("text thrown")), "text thrown", "text thrown"},
      {std::make_exception_ptr("literal thrown"), "literal thrown", "literal thrown"},
      {std::make_exception_ptr(3), std::nullopt, "unknown exception"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(exception_message(c.thrown), c.message) << c.described;
    EXPECT_EQ(describe_exception(c.thrown), c.described);
  }
}

TEST(Failure, AGuardedCallbackReturnsItsValueOrEndsTheProcessNamingTheCallback) {
  EXPECT_EQ(guarded("the size callback", [] { return 42; }), 42);
  // The lambda only throws, so without the written return type it would deduce void.
  EXPECT_EXIT(guarded("the size callback", []() -> int { throw std::runtime_error("no size"); }),
              testing::ExitedWithCode(101),
              "^fatal internal error at .*failure_test.cpp:[0-9]+:[0-9]+: the size callback: no "
              "size\n$");
}

}  // namespace
}  // namespace pelmora_desktop::base
