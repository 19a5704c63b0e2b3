#include "src/base/url/percent_decoding.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::base {
namespace {

// A stray "%" stays as it is when decoding, and makes the text one with a broken escape.
TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
    bool whole;
  } cases[] = {
      {"upload%2Dsettings", "upload-settings", true},
      {"upload%2dsettings", "upload-settings", true},
      {"%FF", "\xFF", true},
      {"", "", true},
      {"%", "%", false},
      {"a%", "a%", false},
      {"%4", "%4", false},
      {"%G1", "%G1", false},
      {"%%41", "%A", false},
      {"%2541", "%41", true},
      {"%00", std::string_view("\0", 1), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
    EXPECT_EQ(has_only_whole_escapes(c.in), c.whole) << c.in;
  }
}

}  // namespace
}  // namespace pelmora_desktop::base
