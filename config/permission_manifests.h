#pragma once
// The constant permission data of the host facilities: the sixteen manifests, the window grants
// expanded from their default sets, and the link opener's URL scope. Pure functions of constants:
// any thread.

#include <expected>
#include <string>
#include <string_view>

#include "config/permissions.h"

namespace pelmora_desktop::app_context {

// Every facility manifest, keyed by facility name ("core", "core:app", ..., "updater").
TextMap<PermissionManifest> build_permission_manifests();

struct PermissionDataError {
  std::string message;
};

// What the granted default sets expand to: the allowed (and denied) keys with their grants and
// the facility-wide scopes that scope-only permissions bring.
struct GrantExpansion {
  PermissionTable allowed;
  PermissionTable denied;
  TextMap<PermissionScope> global_scopes;
};

// Expands the sets granted to the declared windows (config/windows.h) against `manifests`,
// compiling the window patterns of each grant as it is made. Fails only when the constants are
// inconsistent (an unknown member or a pattern that does not compile).
std::expected<GrantExpansion, PermissionDataError> expand_window_grants(
    const TextMap<PermissionManifest>& manifests);

// The whole authority: manifests, the expanded grants, empty command scopes, the global scopes
// that the expansion brought (the link opener's URL scope), no application manifest.
std::expected<PermissionAuthority, PermissionDataError> build_permission_authority();
// The same over other manifests.
std::expected<PermissionAuthority, PermissionDataError> build_permission_authority(
    TextMap<PermissionManifest> manifests);

// "plugin:<facility>|<command>", where a core facility drops its "core:" prefix.
std::string plugin_command_key(std::string_view facility, std::string_view command);

}  // namespace pelmora_desktop::app_context
