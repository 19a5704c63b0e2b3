#include "src/base/failure/failure.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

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
          std::fprintf(stderr, "hook: %.*s\n", static_cast<int>(message.size()), message.data());
          std::fflush(stderr);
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

}  // namespace
}  // namespace pelmora_desktop::base
