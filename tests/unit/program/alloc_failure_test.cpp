/*
 * Runs a helper program in a child process that asks for memory it cannot get, because the
 * expected abort would otherwise end the test runner. The throwing forms must write one exact line
 * to stderr and die by SIGABRT, while the nothrow forms must hand control back and let the helper
 * exit with 0. Both tests are skipped when PELMORA_ALLOC_FAILURE_LINKED is 0.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>

#include "tests/unit/program/child_process.h"

namespace pelmora_desktop {
namespace {

using startup_test::ChildResult;
using startup_test::run_child;

// Pairs the helper's argument with its entire stderr. The array size ends in 928, which is 2^62 +
// 24, and the aligned one in 968, which is 2^62 + 64.
struct AllocationCase {
  const char* mode;
  const char* stderr_text;
};

// The helper asks for 2^62 bytes, plus a little for the array and aligned forms, so that each
// line shows the size that form was asked for.
const AllocationCase failing_allocations[] = {
    {"alloc-new", "memory allocation of 4611686018427387904 bytes failed\n"},
    {"alloc-array", "memory allocation of 4611686018427387928 bytes failed\n"},
    {"alloc-aligned", "memory allocation of 4611686018427387968 bytes failed\n"},
};

class AllocationFailure : public testing::TestWithParam<AllocationCase> {
 protected:
  void SetUp() override {
#if !PELMORA_ALLOC_FAILURE_LINKED
    GTEST_SKIP() << "sanitizer builds keep their own allocator";
#endif
  }
};

TEST_P(AllocationFailure, WritesOneLineAndAbortsAtOnce) {
  ChildResult child = run_child(STARTUP_HELPER_PATH, {GetParam().mode});
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.err, GetParam().stderr_text);
  EXPECT_EQ(child.term_signal, SIGABRT) << "exit code " << child.exit_code.value_or(-1);
}

INSTANTIATE_TEST_SUITE_P(Forms, AllocationFailure, testing::ValuesIn(failing_allocations),
                         [](const auto& info) {
                           // Test names may not contain "-", so "alloc-new" becomes "alloc_new".
                           std::string name = info.param.mode;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name;
                         });

TEST(AllocationFailureNothrow, NothrowFormsStillAnswerNull) {
#if !PELMORA_ALLOC_FAILURE_LINKED
  GTEST_SKIP() << "sanitizer builds keep their own allocator";
#endif
  ChildResult child = run_child(STARTUP_HELPER_PATH, {"alloc-nothrow"});
  ASSERT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_EQ(child.out, "nothrow: 1 1 1\n");
  EXPECT_EQ(child.err, "");
}

}  // namespace
}  // namespace pelmora_desktop
