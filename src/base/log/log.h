#pragma once
// The log facility: every level, standard output and one size-limited file, UTC line layout
// "[YYYY-MM-DD][HH:MM:SS][LEVEL][target] message". Every function may be called from any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

#include "src/base/log/log_error.h"

namespace pelmora_desktop::log {

struct LogSettings {
  std::filesystem::path file;
  std::uint64_t max_bytes = 40000;
  bool to_stdout = true;
};

// Creates the file's folder and opens the file; from then on every logger also writes there.
// Calling it again moves the facility to the new settings.
std::expected<void, LogError> init(const LogSettings& settings);

// The logger of one target (a module path such as "pelmora_desktop::token"), created on first
// use. All loggers share the process's targets; before init they write to standard output only.
std::shared_ptr<spdlog::logger> logger(std::string_view target);

void flush();

}  // namespace pelmora_desktop::log
