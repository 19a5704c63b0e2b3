#pragma once
// The one quoted form of a text in a log line, and the escape of one character there. Pure
// functions: any thread.

#include <string>
#include <string_view>

namespace pelmora_desktop::base {

// One character as it is escaped in a log line: "\t", "\r", "\n", "\0", else "\u{hex}".
void append_escape(std::string& out, char32_t c);

// `text` between double quotes with quotes, backslashes, control characters and combining marks
// escaped, so that a log line stays one readable line. Ill-formed UTF-8 shows as U+FFFD, once per
// maximal invalid subpart.
std::string quote_for_diagnostic(std::string_view text);

}  // namespace pelmora_desktop::base
