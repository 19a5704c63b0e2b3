#pragma once
// The one local page origin of the program. Every check, header and test that speaks of local
// pages takes it from here.

#include <string_view>

namespace pelmora_desktop::app_context {

inline constexpr std::string_view local_app_scheme = "pelmora-app";
inline constexpr std::string_view local_app_host = "localhost";
inline constexpr std::string_view local_app_origin = "pelmora-app://localhost";

}  // namespace pelmora_desktop::app_context
