#pragma once
// The one table of HTTP reason phrases used in the program's messages ("503 Service Unavailable").
// Pure functions; any thread.

#include <string>
#include <string_view>

namespace pelmora_desktop::http {

// The registry's phrase for a status code, or "<unknown status code>" for a code without one.
std::string_view reason_phrase(int status);

// The status as messages show it: the three-digit code, a blank and reason_phrase(status).
std::string status_text(int status);

}  // namespace pelmora_desktop::http
