/*
 * Walks the input one decoded character at a time, copying or replacing each until the text ends
 * or the limit cuts it, so the limit counts characters and not bytes.
 */
#include "src/base/text/excerpt.h"

#include "src/base/text/utf8.h"

namespace pelmora_desktop::base {

namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // U+2026

bool is_control(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

}  // namespace

std::string excerpt(std::string_view bytes, std::size_t max_characters, LineFeeds line_feeds) {
  std::string out;
  // With a limit of 3, "abc" stays whole while "abcd" stops at c and gives "ab…"; a limit of 0
  // acts like 1.
  std::size_t characters = 0;
  for_each_character(bytes, [&](const Utf8Character& c, std::string_view rest) {
    // The last place left takes "…" unless this character ends the text.
    if (++characters >= max_characters && c.length < rest.size()) {
      out += ellipsis;
      return false;
    }
    const bool shown = c.code_point && (!is_control(*c.code_point) ||
                                        (*c.code_point == U'\n' && line_feeds == LineFeeds::Keep));
    out += shown ? rest.substr(0, c.length) : replacement_character;
    return true;
  });
  return out;
}

}  // namespace pelmora_desktop::base
