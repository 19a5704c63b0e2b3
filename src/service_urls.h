#pragma once
// Derived addresses of the service, worked out once from the build settings.

#include <string>
#include <string_view>

namespace pelmora_desktop {

// The base URL of the upload API: the origin with Unicode white space trimmed at both ends and
// every trailing "/" removed; when nothing is left, the origin exactly as given.
std::string api_base_url(std::string_view api_origin);

}  // namespace pelmora_desktop
