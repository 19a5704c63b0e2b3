#include "config/text_encoding.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::app_context {
namespace {

constexpr std::string_view fffd = "\xEF\xBF\xBD";

TEST(Utf8Lossy, ReplacesEachMaximalInvalidSequence) {
  const std::string r(fffd);
  struct Case {
    std::string_view name;
    std::string in;
    std::string out;
  } cases[] = {
      {"ascii", "index.html", "index.html"},
      {"valid multibyte", "\xE3\x81\x82\xF0\x9F\x98\x80", "\xE3\x81\x82\xF0\x9F\x98\x80"},
      {"lone byte FF", "\xFF", r},
      {"lone continuation", "a\x80z", "a" + r + "z"},
      {"truncated three-byte at end", "a\xE3\x81", "a" + r},
      {"truncated then ascii", "\xE3\x81z", r + "z"},
      {"overlong two-byte", "\xC0\x80", r + r},
      {"overlong three-byte", "\xE0\x80\x80", r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"truncated four-byte", "\xF0\x9F\x98", r},
      {"two bad leads", "\xF8\xF5", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out) << c.name;
}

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
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace pelmora_desktop::app_context
