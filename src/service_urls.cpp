/*
 * Normalises the configured API origin into a base URL by decoding UTF-8 from the front to trim
 * white space, then cutting trailing slashes.
 */
#include "src/service_urls.h"

#include <array>

#include "src/base/text/utf8.h"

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

std::string_view trim_white_space(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    const base::Utf8Character c = base::decode_utf8(s.substr(begin));
    // Ill-formed bytes have no code point and count as text, so trimming stops at them.
    if (!c.code_point || !is_white_space(*c.code_point)) break;
    begin += c.length;
  }
  // Walk forward remembering where the last non-white-space character ended.
  std::size_t end = begin;
  // For " a b " the end moves to 2 after "a" and 4 after "b", giving "a b".
  for (std::size_t i = begin; i < s.size();) {
    const base::Utf8Character c = base::decode_utf8(s.substr(i));
    i += c.length;
    if (!c.code_point || !is_white_space(*c.code_point)) end = i;
  }
  return s.substr(begin, end - begin);
}

}  // namespace

std::string api_base_url(std::string_view api_origin) {
  std::string_view base = trim_white_space(api_origin);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // " / " trims to "/" and then to nothing, so " / " itself is returned.
  if (base.empty()) return std::string(api_origin);
  return std::string(base);
}

}  // namespace pelmora_desktop
