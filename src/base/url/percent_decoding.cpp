/*
 * Decoding and checking share one test for an escape, so a text that has_only_whole_escapes
 * accepts is decoded without a stray "%" being copied through.
 */
#include "src/base/url/percent_decoding.h"

namespace pelmora_desktop::base {
namespace {

// 0-15 for 0-9, a-f and A-F; -1 for any other character.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool escape_at(std::string_view text, std::size_t i) {
  // The size is tested before the digits are read, so "%4" at the end of the text is no escape.
  return text[i] == '%' && text.size() - i >= 3 && hex_digit(text[i + 1]) >= 0 &&
         hex_digit(text[i + 2]) >= 0;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (escape_at(text, i)) {
      out += static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2]));
      // Skips the two digits. The decoded byte is not read again: "%2541" gives "%41", not "A".
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool has_only_whole_escapes(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') continue;
    if (!escape_at(text, i)) return false;
    i += 2;
  }
  return true;
}

}  // namespace pelmora_desktop::base
