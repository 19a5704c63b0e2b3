#pragma once
// Percent-decoding of the local page path (its UTF-8 reading is src/base/text). Pure function: any
// thread.

#include <string>
#include <string_view>

namespace pelmora_desktop::app_context {

// Each "%" with two hexadecimal digits becomes that byte; any other "%" stays as it is.
std::string percent_decode(std::string_view text);

}  // namespace pelmora_desktop::app_context
