#include "src/base/text/utf8.h"

#include <cstdint>

// Written here rather than taken from a library: the UTF-8 libraries packaged for the system do
// not replace by maximal invalid subparts, which is what the web view does with a page.

namespace pelmora_desktop::base {

Utf8Character decode_utf8(std::string_view bytes) {
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  const std::uint8_t lead = at(0);
  if (lead < 0x80) return {lead, 1};
  // The allowed range of the second byte depends on the lead (no overlongs, no surrogates,
  // nothing above U+10FFFF); later bytes are always 80..BF.
  std::size_t length = 0;
  std::uint8_t low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3, low = 0xA0;
  } else if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3, high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4, low = 0x90;
  } else if (lead >= 0xF1 && lead <= 0xF3) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4, high = 0x8F;
  }
  if (length == 0) return {std::nullopt, 1};
  char32_t value = lead & (0x7F >> length);
  std::size_t taken = 1;
  while (taken < length && taken < bytes.size()) {
    const std::uint8_t c = at(taken);
    if (c < (taken == 1 ? low : 0x80) || c > (taken == 1 ? high : 0xBF)) break;
    value = (value << 6) | (c & 0x3F);
    ++taken;
  }
  if (taken < length) return {std::nullopt, taken};
  return {value, length};
}

bool is_utf8(std::string_view bytes) {
  bool valid = true;
  for_each_character(bytes, [&](const Utf8Character& c, std::string_view) {
    valid = c.code_point.has_value();
    return valid;
  });
  return valid;
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for_each_character(bytes, [&](const Utf8Character& c, std::string_view rest) {
    out += c.code_point ? rest.substr(0, c.length) : replacement_character;
    return true;
  });
  return out;
}

}  // namespace pelmora_desktop::base
