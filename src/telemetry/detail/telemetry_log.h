#pragma once
// The log target of every telemetry line. Any thread.

#include <memory>

#include <spdlog/logger.h>

#include "src/base/log/log.h"

namespace pelmora_desktop::telemetry::detail {

inline std::shared_ptr<spdlog::logger> telemetry_log() {
  return log::logger("pelmora_desktop::telemetry");
}

}  // namespace pelmora_desktop::telemetry::detail
