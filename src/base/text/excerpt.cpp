#include "src/base/text/excerpt.h"

#include "src/base/text/utf8.h"

namespace pelmora_desktop::base {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string excerpt(std::string_view bytes, std::size_t max_characters) {
  std::string out;
  for (std::size_t characters = 1; !bytes.empty(); ++characters) {
    const Utf8Character c = decode_utf8(bytes);
    // The last place left takes "…" unless this character ends the text.
    if (characters >= max_characters && c.length < bytes.size()) {
      out += ellipsis;
      return out;
    }
    if (c.code_point && !is_control(*c.code_point)) {
      out.append(bytes.substr(0, c.length));
    } else {
      out += replacement_character;
    }
    bytes.remove_prefix(c.length);
  }
  return out;
}

}  // namespace pelmora_desktop::base
