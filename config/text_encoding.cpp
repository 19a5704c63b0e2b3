/*
 * Decodes percent escapes in a single pass, working on bytes without checking that the result is
 * UTF-8.
 */
#include "config/text_encoding.h"

#include "src/base/text/hex.h"

namespace pelmora_desktop::app_context {

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The length test comes first, so a "%" near the end is copied unchanged. Output is not
    // rescanned: "%2541" gives "%41".
    if (text[i] == '%' && i + 2 < text.size() && base::hex_digit(text[i + 1]) >= 0 &&
        base::hex_digit(text[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_digit(text[i + 1]) * 16 + base::hex_digit(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

}  // namespace pelmora_desktop::app_context
