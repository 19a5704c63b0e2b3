#pragma once
// The one quoted form of a text in a log line. Pure function: any thread.

#include <string>
#include <string_view>

namespace pelmora_desktop::base {

// `text` between double quotes with quotes, backslashes, control characters and combining marks
// escaped, so that a log line stays one readable line. Ill-formed UTF-8 shows as U+FFFD, once per
// maximal invalid subpart.
std::string quote_for_diagnostic(std::string_view text);

}  // namespace pelmora_desktop::base
