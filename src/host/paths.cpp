/*
 * Resolves the per-user folders by one path: a public method names an XDG variable and its default
 * below HOME, base() picks the folder from the environment, and joined() appends a name or passes
 * the error on. Variables are looked up again at each call, so nothing is cached.
 */
#include "src/host/paths.h"

#include <cstdlib>

namespace pelmora_desktop::host {

XdgPaths::XdgPaths(std::string app_identifier, EnvLookup env)
    : app_identifier_(std::move(app_identifier)), env_(std::move(env)) {
  // Calling an empty std::function throws, so base() relies on env_ being filled here.
  if (!env_) {
    env_ = [](std::string_view name) -> std::optional<std::string> {
      // The copy supplies the terminating null that getenv needs and a string_view does not
      // promise.
      const char* value = std::getenv(std::string(name).c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
  }
}

std::expected<std::filesystem::path, PathError> XdgPaths::base(
    std::string_view variable, std::string_view home_default) const {
  // With XDG_CACHE_HOME "cache" and HOME "/home/u", the relative value is skipped and the result
  // is "/home/u/.cache".
  if (auto value = env_(variable); value && !value->empty() && value->front() == '/') {
    return std::filesystem::path(*value);
  }
  auto home = env_("HOME");
  if (!home || home->empty() || home->front() != '/') {
    return std::unexpected(
        PathError{PathError::Code::NoBaseFolder,
                  std::string(variable) + " is not set and HOME is not an absolute path"});
  }
  return std::filesystem::path(*home) / home_default;
}

namespace {
// libstdc++ 12's std::expected has no transform().
std::expected<std::filesystem::path, PathError> joined(
    std::expected<std::filesystem::path, PathError> base, std::string_view name) {
  if (!base) return base;
  return *base / name;
}
}  // namespace

std::expected<std::filesystem::path, PathError> XdgPaths::app_data_dir() const {
  return joined(base("XDG_DATA_HOME", ".local/share"), app_identifier_);
}

std::expected<std::filesystem::path, PathError> XdgPaths::app_log_dir() const {
  // Builds on the web-view data folder, so clearing that folder removes the logs too.
  return joined(web_view_data_dir(), "logs");
}

std::expected<std::filesystem::path, PathError> XdgPaths::web_view_data_dir() const {
  return joined(base("XDG_STATE_HOME", ".local/state"), app_identifier_);
}

std::expected<std::filesystem::path, PathError> XdgPaths::web_view_cache_dir() const {
  return joined(base("XDG_CACHE_HOME", ".cache"), app_identifier_);
}

}  // namespace pelmora_desktop::host
