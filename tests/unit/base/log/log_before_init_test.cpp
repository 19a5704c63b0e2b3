/*
 * Follows one logger through three stages of the facility: before init, after an init with a file,
 * and after a second init that turns standard output off. Standard output is captured around each
 * log call and compared as a whole.
 */
#include <string>

#include <gtest/gtest.h>

#include "src/base/log/log.h"
#include "tests/unit/base/log/log_test_fixtures.h"

namespace pelmora_desktop::log {
namespace {

using testing::fixed_time;
using testing::read_file;
using testing::TempFolder;

// One test on purpose: it needs the facility as the process starts it, before any init.
TEST(LogBeforeInit, WritesToStandardOutputThenAlsoToTheFileOnceInitialised) {
  // The logger is fetched once and kept, so each init has to take effect on loggers already handed
  // out.
  auto lg = logger("pelmora_desktop");

  ::testing::internal::CaptureStdout();
  lg->log(fixed_time(), spdlog::source_loc{}, spdlog::level::info, "early");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[2026-12-17][05:20:29][INFO][pelmora_desktop] early\n");

  TempFolder dir;
  const auto file = dir.path() / "Pelmora.log";
  ASSERT_TRUE(init({.file = file}));
  ::testing::internal::CaptureStdout();
  lg->log(fixed_time(), spdlog::source_loc{}, spdlog::level::trace, "later");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[2026-12-17][05:20:29][TRACE][pelmora_desktop] later\n");
  // The file holds just the later line: the early one is not written to it afterwards.
  EXPECT_EQ(read_file(file), "[2026-12-17][05:20:29][TRACE][pelmora_desktop] later\n");

  ASSERT_TRUE(init({.file = file, .to_stdout = false}));
  ::testing::internal::CaptureStdout();
  lg->log(fixed_time(), spdlog::source_loc{}, spdlog::level::info, "file only");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace pelmora_desktop::log
