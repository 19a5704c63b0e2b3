#pragma once
// The one log line layout: "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message\n", in UTC. Pure
// functions; any thread.

#include <chrono>
#include <string>
#include <string_view>

#include <spdlog/common.h>

namespace pelmora_desktop::log {

// "ERROR", "WARN", "INFO", "DEBUG" or "TRACE"; critical counts as ERROR.
std::string_view level_name(spdlog::level::level_enum level);

std::string format_line(std::chrono::system_clock::time_point time, spdlog::level::level_enum level,
                        std::string_view target, std::string_view message);

}  // namespace pelmora_desktop::log
