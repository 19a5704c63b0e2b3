#pragma once
// The program's built-in configuration and package information: constant records built once on
// the configuration-building thread, read-only afterwards (any thread may read them).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/permissions.h"
#include "config/semantic_version.h"

namespace pelmora_desktop::app_context {

// A content policy: one policy text, or directive name -> sources.
using PolicyDirectives = std::map<std::string, std::vector<std::string>>;
using ContentPolicy = std::variant<std::string, PolicyDirectives>;

// `true`: every directive is locked; `false`: none; a list: exactly those names.
using LockedDirectives = std::variant<bool, std::vector<std::string>>;

struct SecuritySettings {
  std::optional<ContentPolicy> content_policy;
  std::optional<ContentPolicy> development_policy;
  LockedDirectives locked_directives = false;
  bool freeze_prototype = false;
  bool file_scheme_enabled = false;
  std::vector<std::filesystem::path> file_scheme_scope;
  std::optional<std::filesystem::path> isolation_dir;
  std::vector<PermissionGrant> inline_grants;
  std::optional<std::vector<std::pair<std::string, std::string>>> extra_headers;
};

// A window the host would create by itself at start; this program creates its windows in code.
struct WindowDescription {
  std::string label;
  std::string url;
  std::string title;
  double width = 0;
  double height = 0;
};

struct TrayDescription {
  std::filesystem::path icon_path;
  std::optional<std::string> tooltip;
};

struct FrontendDirectory {
  std::filesystem::path path;
};
struct FrontendFiles {
  std::vector<std::filesystem::path> files;
};
struct FrontendUrl {
  std::string url;
};
using FrontendDist = std::variant<FrontendDirectory, FrontendFiles, FrontendUrl>;

struct BuildSettings {
  std::optional<FrontendDist> frontend_dir;
  std::optional<std::string> dev_server_url;
  std::optional<std::string> before_dev_command;
  std::optional<std::string> before_build_command;
  std::vector<std::string> features;
  std::vector<std::filesystem::path> watch_folders;
  std::optional<std::string> runner;
  bool prune_commands = false;
};

struct PackagingSettings {
  bool packaging_active = false;
  std::vector<std::string> bundle_icons;
};

struct AppConfiguration {
  // Identity
  std::optional<std::string> product_name;
  std::optional<std::string> executable_name;
  std::optional<std::string> app_version;
  std::string app_identifier;
  // Application settings
  std::vector<WindowDescription> window_list;
  std::optional<TrayDescription> tray_settings;
  bool global_api_enabled = false;
  bool macos_private_api = false;
  bool gtk_app_id = false;
  SecuritySettings security;
  // Build and packaging
  BuildSettings build;
  PackagingSettings packaging;
  // One JSON value per host facility, keyed by facility name.
  std::map<std::string, nlohmann::json> facility_settings;
};

struct PackageInfo {
  std::string_view name;
  SemanticVersion version;
  std::string_view authors;
  std::string_view package_description;
  std::string_view module_name;
};

// The configuration of this build, made from the build settings.
AppConfiguration build_app_configuration();
// The package information of this build; fails only if the stored version text does not parse.
std::expected<PackageInfo, VersionError> build_package_info();

// The content policy text of local pages, made from the build settings.
std::string local_content_policy();

// A copy of the facility's entry, or null when there is none.
nlohmann::json facility_entry(const AppConfiguration& configuration, std::string_view facility);

// True when application page paths resolve against a remote base instead of the local origin.
bool frontend_is_url(const AppConfiguration& configuration);

}  // namespace pelmora_desktop::app_context
