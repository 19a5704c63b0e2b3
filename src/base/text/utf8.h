#pragma once
// The one reading of UTF-8: well-formed means no overlong forms, no surrogates and nothing past
// U+10FFFF. Lossy decoding replaces each maximal invalid subpart by one U+FFFD, as browsers do.
// Pure functions: any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora_desktop::base {

inline constexpr std::string_view replacement_character = "\xEF\xBF\xBD";

// The first character of some bytes: its code point and how many bytes it takes. When the bytes
// start ill-formed there is no code point and `length` is the maximal invalid subpart there (the
// longest start of a well-formed sequence, at least one byte).
struct Utf8Character {
  std::optional<char32_t> code_point;
  std::size_t length = 0;
};

// `bytes` must not be empty.
Utf8Character decode_utf8(std::string_view bytes);

// Calls `visit(character, rest)` for each character in order, `rest` being the bytes from that
// character to the end; stops early when `visit` returns false.
template <class Visit>
void for_each_character(std::string_view bytes, Visit&& visit) {
  while (!bytes.empty()) {
    const Utf8Character c = decode_utf8(bytes);
    if (!visit(c, bytes)) return;
    bytes.remove_prefix(c.length);
  }
}

bool is_utf8(std::string_view bytes);

// The bytes as UTF-8, each maximal invalid subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

}  // namespace pelmora_desktop::base
