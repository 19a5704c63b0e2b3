/*
 * Pins, byte for byte, the text that one log call leaves in the file. Each case calls init with a
 * file of its own, logs one record with a given time through logger(target), flushes, and compares
 * the whole file with the expected line. The first test covers the layout and runs under a changed
 * TZ, which its fixture restores; the second covers which characters of a message are escaped and
 * which pass unchanged.
 */
#include "src/base/log/line_format.h"

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "src/base/log/log.h"
#include "tests/unit/base/log/log_test_fixtures.h"

namespace pelmora_desktop::log {
namespace {

using namespace std::chrono;
using testing::fixed_time;
using testing::read_file;
using testing::TempFolder;

// Lines must be in UTC whatever the local zone is: run under a zone nine hours ahead.
class LineLayout : public ::testing::Test {
 protected:
  // TZ is state of the whole process, so the old value is copied into a string before it is
  // overwritten; the pointer from getenv may not stay valid after setenv. An empty optional means
  // TZ was not set at all, which differs from being set to an empty text.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved_tz_ = tz;
    setenv("TZ", "Asia/Tokyo", 1);
    // The C library takes over a changed TZ for certain only after tzset, hence the call here and
    // again after the restore.
    tzset();
  }
  void TearDown() override {
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_tz_;
};

TEST_F(LineLayout, WritesDateTimeLevelAndTargetInBracketsInUtc) {
  struct Case {
    const char* name;
    system_clock::time_point time;
    spdlog::level::level_enum level;
    std::string target;
    std::string message;
    std::string expected;
  };
  // In Tokyo this moment is already 08:59:59 on 1 January 2027, so a line in local time would show
  // another day and year. The 999 milliseconds must be cut off: rounding up would give 2027-01-01
  // 00:00:00.
  const auto new_year_eve = sys_days{year{2026} / December / 31} + hours{23} + minutes{59} +
                            seconds{59} + milliseconds{999};
  const auto early = sys_days{year{2027} / January / 2} + hours{1} + minutes{2} + seconds{3};
  // fixed_time() is 05:20:29 in UTC and 14:20:29 in the test's zone, so these rows also fail if
  // the hour is local.
  const std::vector<Case> cases = {
      {"info", fixed_time(), spdlog::level::info, "pelmora_desktop::token", "message",
       "[2026-12-17][05:20:29][INFO][pelmora_desktop::token] message\n"},
      {"error", fixed_time(), spdlog::level::err, "pelmora_desktop", "failed",
       "[2026-12-17][05:20:29][ERROR][pelmora_desktop] failed\n"},
      {"critical shows as error", fixed_time(), spdlog::level::critical, "pelmora_desktop", "fatal",
       "[2026-12-17][05:20:29][ERROR][pelmora_desktop] fatal\n"},
      {"warn", fixed_time(), spdlog::level::warn, "pelmora_desktop::tray", "w",
       "[2026-12-17][05:20:29][WARN][pelmora_desktop::tray] w\n"},
      {"debug", fixed_time(), spdlog::level::debug, "pelmora_desktop::menu", "d",
       "[2026-12-17][05:20:29][DEBUG][pelmora_desktop::menu] d\n"},
      {"trace", fixed_time(), spdlog::level::trace, "pelmora_desktop::token::desktop", "t",
       "[2026-12-17][05:20:29][TRACE][pelmora_desktop::token::desktop] t\n"},
      {"local date is already the next year", new_year_eve, spdlog::level::info, "pelmora_desktop",
       "late", "[2026-12-31][23:59:59][INFO][pelmora_desktop] late\n"},
      {"single digits are zero-padded", early, spdlog::level::info, "pelmora_desktop", "early",
       "[2027-01-02][01:02:03][INFO][pelmora_desktop] early\n"},
      {"braces and Japanese pass through", fixed_time(), spdlog::level::info,
       "pelmora_desktop::upload_dialog", "{} 認証エラー {0}",
       "[2026-12-17][05:20:29][INFO][pelmora_desktop::upload_dialog] {} 認証エラー {0}\n"},
  };
  TempFolder dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir.path() / (std::string(c.name) + ".log");
    ASSERT_TRUE(init({.file = file, .to_stdout = false}));
    // The message is passed as finished text, not as a format string with arguments, so braces in
    // it must reach the file untouched.
    logger(c.target)->log(c.time, spdlog::source_loc{}, c.level, c.message);
    flush();
    EXPECT_EQ(read_file(file), c.expected);
  }
}

// Outside text (a server's URL, a dropped file's name) cannot forge or break a line: each call
// writes exactly one line, what would break or disguise it escaped and everything else as given.
TEST(LogLine, ControlCharactersOfAMessageAreEscapedSoOneCallIsOneLine) {
  using namespace std::string_literals;
  const struct {
    const char* name;
    std::string message;
    std::string shown;
  } cases[] = {
      {"a forged line after a line break",
       "https://share.pelmora.test/a\n[2099-01-01][00:00:00][ERROR][pelmora_desktop] forged",
       "https://share.pelmora.test/a\\n[2099-01-01][00:00:00][ERROR][pelmora_desktop] forged"},
      {"carriage return and line feed", "x\r\ny", "x\\r\\ny"},
      {"break at both ends", "\nmiddle\n", "\\nmiddle\\n"},
      {"tab", "a\tb", "a\\tb"},
      {"nul", "a\0b"s, "a\\0b"},
      {"terminal escape", "\x1B[31mred\x1B[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"other C0 and DEL", "\x01\x1F\x7F", "\\u{1}\\u{1f}\\u{7f}"},
      {"C1 controls: next line and CSI", "a\u0085b\u009Bc", "a\\u{85}b\\u{9b}c"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\\u{2028}b\\u{2029}c"},
      {"Japanese, emoji and combining marks pass", "報告書 🎉.pdf ハ\u309A",
       "報告書 🎉.pdf ハ\u309A"},
      {"Latin-1 letters next to the C1 block pass", "\u00A0\u00E9", "\u00A0\u00E9"},
      {"backslashes stay as they are", R"("C:\\new\"x")", R"("C:\\new\"x")"},
      {"ill-formed bytes stay as they are", "a\xFF\xC2", "a\xFF\xC2"},
      {"a lead byte cut before a C1 pair stays", "\xE2\xC2\x85", "\xE2\\u{85}"},
  };
  TempFolder dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Numbered names give each message an empty file, so the comparison below covers everything
    // that one call wrote.
    const auto file = dir.path() / (std::to_string(n++) + ".log");
    ASSERT_TRUE(init({.file = file, .to_stdout = false}));
    logger("pelmora_desktop::upload_dialog")
        ->log(fixed_time(), spdlog::source_loc{}, spdlog::level::info, c.message);
    flush();
    EXPECT_EQ(read_file(file),
              "[2026-12-17][05:20:29][INFO][pelmora_desktop::upload_dialog] " + c.shown + "\n");
  }
}

}  // namespace
}  // namespace pelmora_desktop::log
