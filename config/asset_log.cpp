/*
 * Both log functions fetch the logger through asset_logger on every call, so their lines go out
 * under one target name.
 */
#include "config/asset_log.h"

#include "src/base/log/log.h"

namespace pelmora_desktop::app_context {

std::shared_ptr<spdlog::logger> asset_logger() {
  return log::logger(asset_log_target);
}

void log_asset_debug(std::string_view message) {
  asset_logger()->debug(message);
}
void log_asset_error(std::string_view message) {
  asset_logger()->error(message);
}

}  // namespace pelmora_desktop::app_context
