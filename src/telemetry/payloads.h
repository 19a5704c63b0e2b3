#pragma once
// The JSON payloads telemetry sends and their encoding. Pure functions: any thread.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "src/telemetry/session.h"

namespace pelmora_desktop::telemetry {

inline constexpr std::string_view shell_error_type = "ShellError";
// The type of every fatal internal error of the program.
inline constexpr std::string_view crash_type = "NativeCrash";

// The "meta" object every payload carries.
nlohmann::json telemetry_meta(std::string_view app_version, std::string_view session_id,
                              std::string_view platform);

// The one "events" payload: the previous run ended without clearing its marker, which held
// `previous_session_id`. `context` is the new run's.
nlohmann::json unclean_exit_payload(const TelemetryContext& context,
                                    std::string previous_session_id, std::string timestamp);

// An "exceptions" payload of one exception; the stack, when given (even empty), becomes its one
// frame.
nlohmann::json exception_payload(const TelemetryContext& context, std::string_view type,
                                 std::string value, std::optional<std::string> stack,
                                 std::string timestamp);

// Compact UTF-8 JSON, keys in ascending byte order at every level, non-ASCII as is; an ill-formed
// UTF-8 sequence in a text becomes U+FFFD instead of failing.
std::string encode_payload(const nlohmann::json& payload);

// A page error's value: the message, with " (page=...)" when the page is given and not empty.
std::string shell_error_value(std::string message, const std::optional<std::string>& page);

}  // namespace pelmora_desktop::telemetry
