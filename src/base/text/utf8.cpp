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

namespace {

// The length of the well-formed run at the start of `bytes`; ASCII, most of every page, is taken
// without decoding.
std::size_t well_formed_prefix(std::string_view bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (static_cast<std::uint8_t>(bytes[at]) < 0x80) {
      ++at;
      continue;
    }
    const Utf8Character c = decode_utf8(bytes.substr(at));
    if (!c.code_point) break;
    at += c.length;
  }
  return at;
}

}  // namespace

bool is_utf8(std::string_view bytes) {
  return well_formed_prefix(bytes) == bytes.size();
}

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  while (true) {
    const std::size_t run = well_formed_prefix(bytes);
    out.append(bytes.substr(0, run));
    bytes.remove_prefix(run);
    if (bytes.empty()) return out;
    out += replacement_character;
    bytes.remove_prefix(decode_utf8(bytes).length);
  }
}

}  // namespace pelmora_desktop::base
