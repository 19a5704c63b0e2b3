#include <gtest/gtest.h>

#include "config/permissions.h"

namespace pelmora_desktop::app_context {
namespace {

struct MatchCase {
  std::string_view pattern;
  std::string_view label;
  bool matches;
};

TEST(LabelPattern, MatchesWholeLabelsByShellRules) {
  const MatchCase cases[] = {
      {"main", "main", true},
      {"main", "Main", false},
      {"main", "main ", false},
      {"main", "mai", false},
      {"main", "xmain", false},
      {"upload-settings", "upload-settings", true},
      {"upload-settings", "upload-settings2", false},
      {"", "", true},
      {"", "a", false},
      {"?", "", false},
      {"?", "a", true},
      {"?", "é", true},  // one character, two bytes
      {"??", "é", false},
      {"*", "", true},
      {"*", "any/thing", true},
      {"m*n", "mn", true},
      {"m*n", "main", true},
      {"m*n", "mainx", false},
      {"*-settings", "upload-settings", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"**", "abc", true},
      {"[abc]", "b", true},
      {"[abc]", "d", false},
      {"[a-z]x", "qx", true},
      {"[a-z]x", "Qx", false},
      {"[!a-z]", "Q", true},
      {"[!a-z]", "q", false},
      {"[]]", "]", true},
      {"[!]]", "]", false},
      {"[!]]", "a", true},
      {"[a-]", "-", true},
      {"[a-]", "b", false},
      {"win[0-9]", "win7", true},
      {"win[0-9]", "win", false},
      // An ill-formed byte is one character that matches only the same byte.
      {"a\xFF", "a\xFF", true},
      {"a?", "a\xFF", true},
      {"a?", "a\xE2\x82", false},
      {"a??", "a\xE2\x82", true},
      {"a\xFF", "a\xC3\xBF", false},  // U+00FF is another character
      {"a\xFF", "a\xFE", false},
      {"a/", "a\xC0\xAF", false},  // an overlong "/"
  };
  for (const MatchCase& c : cases) {
    auto pattern = LabelPattern::compile(c.pattern);
    ASSERT_TRUE(pattern.has_value()) << c.pattern;
    EXPECT_EQ(pattern->matches(c.label), c.matches) << c.pattern << " vs " << c.label;
    EXPECT_EQ(pattern->source(), c.pattern);
  }
}

TEST(LabelPattern, RefusesPatternsThatDoNotCompile) {
  for (std::string_view bad : {"[abc", "[", "[!", "main[", "[z-a]"}) {
    auto pattern = LabelPattern::compile(bad);
    ASSERT_FALSE(pattern.has_value()) << bad;
    EXPECT_EQ(pattern.error().pattern, bad);
    EXPECT_FALSE(pattern.error().message.empty());
  }
}

}  // namespace
}  // namespace pelmora_desktop::app_context
