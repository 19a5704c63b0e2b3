/*
 * Decodes the text one character at a time and gives each one of four forms: U+FFFD, a backslash
 * before it, an escape from append_escape, or its own bytes. The range table decides between the
 * last two.
 */
#include "src/base/text/quote.h"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <iterator>

#include "src/base/text/utf8.h"

namespace pelmora_desktop::base {
namespace {

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// Code points that would not show as themselves in a log line: controls, format characters,
// line and paragraph separators, private use, and the combining marks of the common blocks
// (the kana voicing marks among them, as in decomposed Japanese file names).
constexpr auto kEscapedRanges = std::to_array<CodePointRange>({
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00AD, 0x00AD},     {0x0300, 0x036F},
    {0x0483, 0x0489},   {0x0591, 0x05BD},   {0x0600, 0x0605},     {0x0610, 0x061A},
    {0x061C, 0x061C},   {0x064B, 0x065F},   {0x0670, 0x0670},     {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x180B, 0x180F},   {0x1AB0, 0x1AFF},     {0x1DC0, 0x1DFF},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x206F},     {0x20D0, 0x20FF},
    {0x302A, 0x302F},   {0x3099, 0x309A},   {0xD800, 0xDFFF},     {0xE000, 0xF8FF},
    {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},     {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0x1D165, 0x1D169}, {0xE0001, 0xE0001},   {0xE0020, 0xE007F},
    {0xE0100, 0xE01EF}, {0xF0000, 0xFFFFD}, {0x100000, 0x10FFFD},
});

// Both ends of a range count as inside: U+0301 falls in 0300 to 036F and is escaped, while U+00E9
// is in no range and passes.
bool shows_as_itself(char32_t c) {
  for (const auto& r : kEscapedRanges) {
    if (c >= r.first && c <= r.last) return false;
  }
  return true;
}

}  // namespace

void append_escape(std::string& out, char32_t c) {
  switch (c) {
    case U'\t':
      out += "\\t";
      return;
    case U'\r':
      out += "\\r";
      return;
    case U'\n':
      out += "\\n";
      return;
    case U'\0':
      out += "\\0";
      return;
    default:
      fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(c));
  }
}

std::string quote_for_diagnostic(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  while (!text.empty()) {
    const Utf8Character character = decode_utf8(text);
    const std::string_view bytes = text.substr(0, character.length);
    // Advancing before the branches lets the continue below move on too; bytes stays valid because
    // it views the caller's storage, not text itself.
    text.remove_prefix(character.length);
    if (!character.code_point) {
      out += replacement_character;
      continue;
    }
    const char32_t c = *character.code_point;
    // Escaping the backslash keeps a typed \n, which gives \\n, apart from a real line feed, which
    // gives \n.
    if (c == U'"' || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (shows_as_itself(c)) {
      out += bytes;
    } else {
      append_escape(out, c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace pelmora_desktop::base
