/*
 * Tests that percent_decode turns a "%" with two hex digits into one byte and leaves other text as
 * it is.
 */
#include "config/text_encoding.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::app_context {
namespace {

TEST(PercentDecode, DecodesOnlyCompleteEscapes) {
  struct Case {
    std::string_view in;
    std::string_view out;
  } cases[] = {
      {"upload%2Dsettings", "upload-settings"},
      {"upload%2dsettings", "upload-settings"},
      {"%FF", "\xFF"},
      {"%", "%"},
      {"a%", "a%"},
      {"%4", "%4"},
      {"%G1", "%G1"},
      {"%%41", "%A"},
      {"%2541", "%41"},
      {"%00", std::string_view("\0", 1)},
  };
  // Decoding is a single pass: "%2541" becomes "%41" and is not decoded again, while in "%%41" the
  // first "%" stays as text.
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelmora_desktop::app_context
