#include "src/service_urls.h"

#include <array>
#include <cstdint>

namespace pelmora_desktop {
namespace {

// Code points with the Unicode White_Space property.
constexpr std::array<char32_t, 25> kWhiteSpace = {
    0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x0020, 0x0085, 0x00A0, 0x1680,
    0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008,
    0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

bool is_white_space(char32_t c) {
  for (char32_t w : kWhiteSpace) {
    if (w == c) return true;
  }
  return false;
}

// Length of the UTF-8 sequence starting at s[i] and its code point; 0 when malformed.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto b0 = static_cast<std::uint8_t>(s[i]);
  std::size_t len = b0 < 0x80           ? 1
                    : (b0 >> 5) == 0x6  ? 2
                    : (b0 >> 4) == 0xE  ? 3
                    : (b0 >> 3) == 0x1E ? 4
                                        : 0;
  if (len == 0 || i + len > s.size()) return 0;
  char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1F) : len == 3 ? (b0 & 0x0F) : (b0 & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<std::uint8_t>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  out = c;
  return len;
}

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t c = 0;
    const std::size_t len = decode_at(s, begin, c);
    if (len == 0 || !is_white_space(c)) break;
    begin += len;
  }
  // Walk forward remembering where the last non-white-space character ended.
  std::size_t end = begin;
  for (std::size_t i = begin; i < s.size();) {
    char32_t c = 0;
    const std::size_t len = decode_at(s, i, c);
    if (len == 0) {
      end = i + 1;
      ++i;
      continue;
    }
    i += len;
    if (!is_white_space(c)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string api_base_url(std::string_view api_origin) {
  std::string_view base = trim_white_space(api_origin);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(api_origin);
  return std::string(base);
}

}  // namespace pelmora_desktop
