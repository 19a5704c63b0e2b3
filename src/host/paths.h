#pragma once
// Per-user folders of the application, derived from its identifier. Resolving creates nothing.
// Any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora_desktop::host {

struct PathError {
  enum class Code { NoBaseFolder };
  Code code;
  std::string message;
};

class Paths {
 public:
  virtual ~Paths() = default;
  // Application data: the session marker and the like.
  virtual std::expected<std::filesystem::path, PathError> app_data_dir() const = 0;
  // The log folder.
  virtual std::expected<std::filesystem::path, PathError> app_log_dir() const = 0;
  // The web views' persistent data (storage, cookies) and their cache.
  virtual std::expected<std::filesystem::path, PathError> web_view_data_dir() const = 0;
  virtual std::expected<std::filesystem::path, PathError> web_view_cache_dir() const = 0;
};

// The XDG base-directory mapping:
//   app data       $XDG_DATA_HOME/<id>        (default ~/.local/share/<id>)
//   logs           $XDG_STATE_HOME/<id>/logs  (default ~/.local/state/<id>/logs)
//   web-view data  $XDG_STATE_HOME/<id>       (default ~/.local/state/<id>)
//   web-view cache $XDG_CACHE_HOME/<id>       (default ~/.cache/<id>)
// A variable that is unset, empty or not absolute counts as unset (as the XDG rules say); a
// default needs an absolute HOME, else resolution fails.
class XdgPaths final : public Paths {
 public:
  using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

  // `env` reads the process environment when empty.
  explicit XdgPaths(std::string app_identifier, EnvLookup env = {});

  std::expected<std::filesystem::path, PathError> app_data_dir() const override;
  std::expected<std::filesystem::path, PathError> app_log_dir() const override;
  std::expected<std::filesystem::path, PathError> web_view_data_dir() const override;
  std::expected<std::filesystem::path, PathError> web_view_cache_dir() const override;

 private:
  std::expected<std::filesystem::path, PathError> base(std::string_view variable,
                                                       std::string_view home_default) const;
  std::string app_identifier_;
  EnvLookup env_;
};

}  // namespace pelmora_desktop::host
