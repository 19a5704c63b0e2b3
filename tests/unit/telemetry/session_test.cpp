/*
 * Checks the session identifier built from 16 random bytes, the UTC text of a timestamp and the
 * cell that keeps the first context offered to it. Identifiers are first made from fixed bytes, so
 * that the exact text is known, and then from the default source, where only the shape can be
 * checked. The cell is tried from one thread and then from eight at once.
 */
#include "src/telemetry/session.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmora_desktop::telemetry {
namespace {

using namespace std::chrono;

// Captures the array by value, so the returned source does not depend on the argument's lifetime.
// It holds 16 bytes and must not be asked for more.
base::RandomBytes fill_with(std::array<std::uint8_t, 16> bytes) {
  return
      [bytes](std::span<std::uint8_t> out) { std::copy_n(bytes.begin(), out.size(), out.begin()); };
}

TEST(NewSessionId, SetsVersionAndVariantBitsAndWritesLowerCaseHex) {
  struct Case {
    std::array<std::uint8_t, 16> bytes;
    std::string_view id;
  };
  // The high half of byte 6 becomes 4 and the top two bits of byte 8 become 10: 0xff turns into 4f
  // and bf. In the last row 0x45 and 0x89 already have that form and stay as they are.
  const Case cases[] = {
      {{}, "00000000-0000-4000-8000-000000000000"},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
        0xff},
       "ffffffff-ffff-4fff-bfff-ffffffffffff"},
      {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef, 0x10, 0x32, 0x54,
        0x76},
       "deadbeef-0123-4567-89ab-cdef10325476"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(new_session_id(fill_with(c.bytes)), c.id);
  }
}

TEST(NewSessionId, FromTheSystemGeneratorHasTheVersion4Shape) {
  const std::string first = new_session_id();
  for (const std::string& id : {first, new_session_id()}) {
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t i = 0; i < id.size(); ++i) {
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(id[i], '-') << id;
      } else {
        EXPECT_TRUE((id[i] >= '0' && id[i] <= '9') || (id[i] >= 'a' && id[i] <= 'f')) << id;
      }
    }
    // Index 14 holds the version digit. At index 19 the fixed top bits 10 leave only 8, 9, a or b.
    EXPECT_EQ(id[14], '4') << id;                                                    // character 15
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;  // 20
  }
  EXPECT_NE(first, new_session_id());
}

TEST(FormatTimestamp, WritesUtcWithTruncatedMilliseconds) {
  struct Case {
    system_clock::time_point time;
    std::string_view text;
  };
  const sys_days noon_day = sys_days{year{2024} / February / 29};
  // Times before 1970 are raised to the epoch. Fractions are cut, not rounded: 999,900
  // microseconds give .999 and 999,999 nanoseconds give .000.
  const Case cases[] = {
      {system_clock::time_point{}, "1970-01-01T00:00:00.000Z"},
      {system_clock::time_point{} - seconds{1}, "1970-01-01T00:00:00.000Z"},
      {sys_days{year{1969} / July / 20} + hours{20}, "1970-01-01T00:00:00.000Z"},
      {noon_day + hours{12} + microseconds{999'900}, "2024-02-29T12:00:00.999Z"},
      {noon_day + hours{23} + minutes{59} + seconds{59} + milliseconds{1},
       "2024-02-29T23:59:59.001Z"},
      {sys_days{year{2026} / January / 1} + nanoseconds{999'999}, "2026-01-01T00:00:00.000Z"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_timestamp(c.time), c.text);
  }
}

TEST(ContextCell, KeepsTheFirstContextForGood) {
  ContextCell cell;
  EXPECT_EQ(cell.get(), nullptr);
  cell.offer({"2.1.3", "first", std::nullopt, "windows"});
  const TelemetryContext* first = cell.get();
  ASSERT_NE(first, nullptr);
  cell.offer({"9.9.9", "second", "/tmp/marker", "windows"});
  // Compares addresses, not contents: a pointer a reader already holds must stay the current one
  // after a later offer.
  EXPECT_EQ(cell.get(), first);
  EXPECT_EQ(cell.get()->session_id, "first");
  EXPECT_FALSE(cell.get()->marker_path.has_value());
}

TEST(ContextCell, ConcurrentOffersLeaveOneContextThatEveryReaderSees) {
  ContextCell cell;
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized; each thread writes only its own element, so
  // no lock is needed.
  std::vector<std::string> seen(8);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&cell, &seen, i] {
      cell.offer({"2.1.3", std::to_string(i), std::nullopt, "windows"});
      // Whichever offer won, a context is in place once this thread's own offer has returned, so
      // get() is not null here.
      seen[i] = cell.get()->session_id;
    });
  }
  for (auto& thread : threads) thread.join();
  for (const std::string& id : seen) EXPECT_EQ(id, cell.get()->session_id);
}

}  // namespace
}  // namespace pelmora_desktop::telemetry
