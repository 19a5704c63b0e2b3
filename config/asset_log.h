#pragma once
// Where the local page server writes its lines (fallbacks at debug, a missing asset at error).
// Any thread.

#include <memory>
#include <string_view>

#include <spdlog/logger.h>

namespace pelmora_desktop::app_context {

inline constexpr std::string_view asset_log_target = "pelmora_desktop::host";

// The logger behind both lines (tests attach a sink to it).
std::shared_ptr<spdlog::logger> asset_logger();

void log_asset_debug(std::string_view message);
void log_asset_error(std::string_view message);

}  // namespace pelmora_desktop::app_context
