#pragma once
// Text helpers of the local page path: lossy UTF-8 and percent-decoding. Pure functions: any
// thread.

#include <string>
#include <string_view>

namespace pelmora_desktop::app_context {

// The bytes as UTF-8, each maximal invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Each "%" with two hexadecimal digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace pelmora_desktop::app_context
