/*
 * Checks that an excerpt is well-formed UTF-8, stays within a limit and shows control characters
 * and ill-formed bytes as U+FFFD. A table compares whole results, a very large text is checked by
 * its properties, and the last test turns on the option that lets line feeds through. The limit
 * and the local counter both go by characters, not bytes.
 */
#include "src/base/text/excerpt.h"

#include <string>

#include <gtest/gtest.h>

#include "src/base/text/utf8.h"

namespace pelmora_desktop::base {
namespace {

// The callback's result is true at each step, since the count is at least 1 by then.
std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for_each_character(text, [&](const Utf8Character&, std::string_view) { return ++count > 0; });
  return count;
}

TEST(Excerpt, ValidUtf8WithoutControlsAndAtMost300Characters) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string ellipsis = "\xE2\x80\xA6";
  struct Case {
    std::string name;
    std::string bytes;
    std::string shown;
  };
  // The ellipsis counts towards the limit: 301 characters become 299 and the ellipsis, while 300
  // three-byte ones, 900 bytes in all, stay whole.
  const Case cases[] = {
      {"plain text stays", "Couldn't connect to server", "Couldn't connect to server"},
      {"Japanese stays", "ファイル", "ファイル"},
      {"ill-formed bytes", "a\xff\xc3(b", "a" + fffd + fffd + "(b"},
      {"line breaks and escapes", "a\r\nb\x1b[31m\x7f\xc2\x85",
       "a" + fffd + fffd + "b" + fffd + "[31m" + fffd + fffd},
      {"exactly 300 characters", std::string(300, 'x'), std::string(300, 'x')},
      {"301 characters", std::string(301, 'x'), std::string(299, 'x') + ellipsis},
      {"300 three-byte characters",
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "あ";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 300; ++i) s += "あ";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(excerpt(c.bytes), c.shown) << c.name;
  }
}

TEST(Excerpt, ATenMebibyteTextIsCut) {
  std::string huge(10u << 20, 'q');
  // Index 5 lies far before the cut, so the line feed has to be replaced, not merely cut away.
  huge[5] = '\n';
  const std::string shown = excerpt(huge);
  EXPECT_EQ(characters(shown), excerpt_characters);
  EXPECT_TRUE(shown.ends_with("\xE2\x80\xA6"));
  EXPECT_TRUE(is_utf8(shown));
  EXPECT_EQ(shown.find('\n'), std::string::npos);
}

TEST(Excerpt, KeepsLineFeedsOnlyWhenAsked) {
  const std::string fffd = "\xEF\xBF\xBD";
  const std::string stack = "Error: x\n    at f (a.js:1)\r\n\tat g";
  EXPECT_EQ(excerpt(stack, 300, LineFeeds::Keep),
            "Error: x\n    at f (a.js:1)" + fffd + "\n" + fffd + "at g");
  EXPECT_EQ(excerpt(stack), "Error: x" + fffd + "    at f (a.js:1)" + fffd + fffd + fffd + "at g");
  // A limit of 4 leaves three of the ten line feeds and the ellipsis.
  EXPECT_EQ(excerpt(std::string(10, '\n'), 4, LineFeeds::Keep), "\n\n\n\xE2\x80\xA6");
}

}  // namespace
}  // namespace pelmora_desktop::base
