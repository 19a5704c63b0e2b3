#pragma once
// Percent-decoding, the one decoder of the program: local page paths, mail links' field names and
// file URIs go through it. Pure functions: any thread.

#include <string>
#include <string_view>

namespace pelmora_desktop::base {

// Each "%" followed by two hexadecimal digits becomes the byte they spell; any other "%" stays as
// it is, as the web view reads a URL's path.
std::string percent_decode(std::string_view text);

// Whether every "%" in `text` begins such an escape: a reader that must not guess what a stray
// "%" meant refuses the text otherwise.
bool has_only_whole_escapes(std::string_view text);

}  // namespace pelmora_desktop::base
