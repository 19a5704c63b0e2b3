// The one UTF-8 reading: what is well-formed, the code point and length of each step, and one
// U+FFFD per maximal invalid subpart, which every caller (local pages, file names, log quoting)
// relies on.
#include "src/base/text/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pelmora_desktop::base {
namespace {

// Has to stay above the table: objects in one source file are initialised in order, and the rows
// build their expected texts from this one.
const std::string r(replacement_character);

struct Case {
  std::string_view name;
  std::string in;
  std::string lossy;
};

// A subpart ends at the first byte that can't continue it. F0 9F E3 81 82 gives one U+FFFD for F0
// 9F, then the valid E3 81 82; in E0 80 80 the first 80 can't follow E0, so each of the three
// bytes gets its own. The literals of the last row are split before "cd" because a hex escape
// would take those letters as further digits.
const Case kCases[] = {
    {"empty", "", ""},
    {"ascii", "index.html", "index.html"},
    {"two-byte", "\xC3\xA9", "\xC3\xA9"},
    {"three-byte", "\xE3\x81\x82", "\xE3\x81\x82"},
    {"four-byte", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
    {"edges of the ranges", "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF",
     "\x7F\xC2\x80\xED\x9F\xBF\xEE\x80\x80\xF4\x8F\xBF\xBF"},
    {"lone byte FF", "\xFF", r},
    {"lone continuation", "a\x80z", "a" + r + "z"},
    {"cut three-byte inside text", "a\xE2\x82z", "a" + r + "z"},
    {"cut three-byte at end", "a\xE3\x81", "a" + r},
    {"cut three-byte then ascii", "\xE3\x81z", r + "z"},
    {"cut four-byte", "\xF0\x9F\x98", r},
    {"cut four-byte then a valid one", "\xF0\x9F\xE3\x81\x82", r + "\xE3\x81\x82"},
    {"cut two-byte before a lead", "\xC3\xC3\xA9", r + "\xC3\xA9"},
    {"overlong two-byte", "\xC0\x80", r + r},
    {"overlong slash", "\xC0\xAF", r + r},
    {"overlong three-byte", "\xE0\x80\x80", r + r + r},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", r + r + r + r},
    {"surrogate", "\xED\xA0\x80", r + r + r},
    {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
    {"lead above F4", "\xF5\x80\x80\x80", r + r + r + r},
    {"two bad leads", "\xF8\xF5", r + r},
    {"valid runs around bad bytes",
     "ab\xC3\xA9\x80\xE3\x81\x82"
     "cd\xF0\x9F",
     "ab\xC3\xA9" + r +
         "\xE3\x81\x82"
         "cd" +
         r},
};

TEST(Utf8, LossyReplacesEachMaximalInvalidSubpartOnce) {
  for (const auto& c : kCases) EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.name;
}

TEST(Utf8, WellFormedExactlyWhenLossyChangesNothing) {
  // The expected value comes from the same table: a row whose two texts are equal, the empty one
  // included, counts as well-formed.
  for (const auto& c : kCases) EXPECT_EQ(is_utf8(c.in), c.in == c.lossy) << c.name;
}

TEST(Utf8, DecodesOneCharacterAtATime) {
  struct Step {
    std::string_view in;
    std::optional<char32_t> code_point;
    // Bytes to step over, also when there is no code point: E2 82 before "z" is one step of 2,
    // while ED A0 80 starts with a step of 1, as A0 can't follow ED.
    std::size_t length;
  };
  // Bytes after the first character must not count, as in C3 A9 "z" with length 2. The NUL row
  // gives its size, since a view made from a plain literal would end at the NUL.
  const Step steps[] = {
      {"a", U'a', 1},
      {std::string_view("\0z", 2), U'\0', 1},
      {"\xC3\xA9z", U'é', 2},
      {"\xE3\x81\x82", U'あ', 3},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4},
      {"\xF4\x8F\xBF\xBF", U'\U0010FFFF', 4},
      {"\xE2\x82z", std::nullopt, 2},
      {"\xF0\x9F\x98", std::nullopt, 3},
      {"\xC0\xAF", std::nullopt, 1},
      {"\xED\xA0\x80", std::nullopt, 1},
      {"\xF4\x90\x80\x80", std::nullopt, 1},
      {"\x80", std::nullopt, 1},
  };
  for (const auto& s : steps) {
    const Utf8Character c = decode_utf8(s.in);
    EXPECT_EQ(c.code_point, s.code_point) << testing::PrintToString(s.in);
    EXPECT_EQ(c.length, s.length) << testing::PrintToString(s.in);
  }
}

}  // namespace
}  // namespace pelmora_desktop::base
