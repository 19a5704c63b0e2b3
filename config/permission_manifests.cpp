/*
 * Builds the permission data that decides which commands and URL scopes each declared window
 * receives. facility_data lists commands and default members, build_permission_manifests turns
 * them into permissions and sets, and expand_window_grants resolves the sets named by the windows
 * into grants per command. build_permission_authority joins both results, and its manifests must
 * be in their final place before the expansion reads them. Lookup and pattern errors travel back
 * as PermissionDataError, and the first one ends the expansion.
 */
#include "config/permission_manifests.h"

#include <algorithm>

#include <utility>
#include <vector>

#include "config/windows.h"

namespace pelmora_desktop::app_context {
namespace {

using Names = std::vector<std::string_view>;

// One facility as raw data. `commands` holds command names with underscores, while
// `default_members` holds permission identifiers with hyphens, such as "open_url" and
// "allow-open-url". Each default member must exist as a permission once the manifest is built, or
// grant_set fails with "no permission".
struct FacilityData {
  std::string_view name;
  Names commands;         // ascending order; each gives an allow and a deny permission
  Names default_members;  // in their stored order
};

// These members are references to other sets, not permissions. Each contains a colon, which makes
// grant_set follow it, so granting "core:default" grants the default sets of all nine facilities
// listed here.
constexpr std::string_view core_default_members[] = {
    "core:path:default",      "core:event:default", "core:window:default",
    "core:webview:default",   "core:app:default",   "core:image:default",
    "core:resources:default", "core:menu:default",  "core:tray:default"};

// The facilities with command permissions, in the order they are built.
std::vector<FacilityData> facility_data() {
  // A new command gets its allow and deny permissions from the second list alone, but the default
  // set grants it only if its identifier is also in the third. "app_hide", for example, has the
  // permission "allow-app-hide", yet "core:app:default" does not include it. The views refer to
  // literals and stay valid after the vector is gone.
  return {
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "host_version", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility", "version"},
       {"allow-version", "allow-name", "allow-host-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-internal-toggle-maximize"}},
      {"deep-link",
       {"get_current", "is_registered", "register", "unregister"},
       {"allow-get-current"}},
      {"dialog",
       {"ask", "confirm", "message", "open", "save"},
       {"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}},
      {"log", {"log"}, {"allow-log"}},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"},
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
        "allow-register-action-types", "allow-register-listener", "allow-cancel",
        "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
        "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
        "allow-create-channel", "allow-permission-state"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
}

// Each pattern becomes one scope entry of the opener's "allow-default-urls" permission; the text
// is passed on unchanged.
constexpr std::string_view opener_default_urls[] = {"mailto:*", "tel:*", "http://*", "https://*"};

// Used for identifiers only; the command itself keeps its underscores. Two commands of a facility
// that differ only in "_" and "-" would get the same identifier, and the manifest would keep just
// the first.
std::string hyphenated(std::string_view command) {
  std::string out(command);
  for (char& c : out) {
    if (c == '_') c = '-';
  }
  return out;
}

// `prefix` and `allow` must agree, as nothing here compares them. With "allow-", "open_url" and
// true, the result has the identifier "allow-open-url" and "open_url" in commands_allowed;
// commands_denied gains nothing.
Permission command_permission(std::string_view prefix, std::string_view command, bool allow) {
  Permission permission;
  permission.identifier = std::string(prefix) + hyphenated(command);
  (allow ? permission.commands_allowed : permission.commands_denied).emplace_back(command);
  return permission;
}

std::vector<ScopeValue> url_entries() {
  std::vector<ScopeValue> entries(std::size(opener_default_urls));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Switches the default-constructed value to a map and returns a reference to it, so the entry
    // is filled in place. The result is one map per pattern, such as {"url": "mailto:*"}.
    auto& entry = entries[i].value.emplace<ScopeValue::Map>();
    entry["url"].value.emplace<std::string>(opener_default_urls[i]);
  }
  return entries;
}

// A template because the core set comes from a plain array and the facility sets from vectors. The
// identifier must stay "default": grant_set compares it with the last part of references such as
// "core:path:default". Members keep their order, which the grants then follow.
template <class Members>
PermissionSet default_set(const Members& members) {
  PermissionSet set{.identifier = "default", .description = "", .members = {}};
  for (std::string_view member : members) set.members.emplace_back(member);
  return set;
}

// The windows a set is granted to, in the order they are declared.
using Labels = std::vector<std::string_view>;

// Collects the grants of several grant_set calls in `out`. It only refers to the manifests, so
// they must outlive it and stay unchanged while a set is being walked. After an error `out` may
// hold part of a set's grants; expand_window_grants then returns the error and drops them.
struct Expander {
  const TextMap<PermissionManifest>& manifests;
  GrantExpansion out;

  // Builds one grant that covers all the labels, each compiled to its own pattern. The first label
  // that does not compile ends the work, and its pattern and message go into the error text.
  std::expected<PermissionGrant, PermissionDataError> make_grant(const Labels& labels) {
    PermissionGrant grant{.context = LocalContext{}};
    for (std::string_view label : labels) {
      auto pattern = LabelPattern::compile(label);
      if (!pattern) {
        return std::unexpected(
            PermissionDataError{"window label pattern \"" + pattern.error().pattern +
                                "\" does not compile: " + pattern.error().message});
      }
      grant.window_patterns.push_back(std::move(*pattern));
    }
    return grant;
  }

  // `reference` is "<facility>:<set identifier>".
  std::expected<void, PermissionDataError> grant_set(std::string_view reference,
                                                     const Labels& form) {
    // The last colon separates the two parts because facility names may contain one themselves:
    // "core:path:default" gives "core:path" and "default". Splitting at the first colon would look
    // for a manifest "core" and a set "path:default".
    const std::size_t colon = reference.rfind(':');
    if (colon == std::string_view::npos) {
      return std::unexpected(PermissionDataError{"not a set reference: " + std::string(reference)});
    }
    const std::string_view facility = reference.substr(0, colon);
    const std::string_view set_id = reference.substr(colon + 1);
    auto manifest = manifests.find(facility);
    if (manifest == manifests.end()) {
      return std::unexpected(PermissionDataError{"no manifest " + std::string(facility)});
    }
    const PermissionSet* set = nullptr;
    // The default set is tried first, then the named sets. build_permission_manifests fills in
    // default sets only, so named ones matter for manifests passed in by a caller. The pointer
    // refers into the manifests and is not owned.
    if (manifest->second.default_set && manifest->second.default_set->identifier == set_id) {
      set = &*manifest->second.default_set;
    } else if (auto named = manifest->second.named_sets.find(set_id);
               named != manifest->second.named_sets.end()) {
      set = &named->second;
    }
    if (set == nullptr) {
      return std::unexpected(PermissionDataError{"no permission set " + std::string(reference)});
    }
    for (const std::string& member : set->members) {
      // A member with a colon is a full reference to another set, perhaps of another facility, and
      // is expanded for the same windows. Sets must not refer to each other in a circle, since the
      // recursion ends only at sets whose members are all plain permissions.
      if (member.find(':') != std::string::npos) {
        if (auto done = grant_set(member, form); !done) return done;
        continue;
      }
      // A plain member is looked up in the manifest that holds the set, so a set cannot name
      // another facility's permission directly.
      auto permission = manifest->second.permissions.find(member);
      if (permission == manifest->second.permissions.end()) {
        return std::unexpected(
            PermissionDataError{"no permission " + member + " in " + std::string(facility)});
      }
      if (auto done = grant_permission(facility, permission->second, form); !done) return done;
    }
    return {};
  }

  std::expected<void, PermissionDataError> grant_permission(std::string_view facility,
                                                            const Permission& permission,
                                                            const Labels& form) {
    // Pairs each command list with its target table, so that allowed and denied commands go
    // through the same steps.
    for (const auto& [commands, table] : {std::pair{&permission.commands_allowed, &out.allowed},
                                          std::pair{&permission.commands_denied, &out.denied}}) {
      for (const std::string& command : *commands) {
        // Each command needs a grant of its own because the grant is moved into the table. Keys
        // collect grants rather than replace them: a window naming both "core:default" and
        // "core:path:default" leaves two grants under each default path command.
        auto grant = make_grant(form);
        if (!grant) return std::unexpected(grant.error());
        (*table)[plugin_command_key(facility, command)].push_back(std::move(*grant));
      }
    }
    // A scope-only permission widens the facility-wide scope instead of granting a command.
    if (permission.scope_allow || permission.scope_deny) {
      // Created on first use and keyed by the full facility name, unlike the command keys, which
      // drop "core:". Entries are appended, so several permissions add to one scope. For the
      // opener, "allow-default-urls" has no commands, so the loop above adds nothing and its four
      // URL entries land here.
      PermissionScope& scope = out.global_scopes[std::string(facility)];
      if (permission.scope_allow) {
        scope.allow.insert(scope.allow.end(), permission.scope_allow->begin(),
                           permission.scope_allow->end());
      }
      if (permission.scope_deny) {
        scope.deny.insert(scope.deny.end(), permission.scope_deny->begin(),
                          permission.scope_deny->end());
      }
    }
    return {};
  }
};

}  // namespace

// "core:window" with "set_title" gives "plugin:window|set_title", and "dialog" with "open" gives
// "plugin:dialog|open". Since "core:" is dropped, a core facility and another one must not share
// the rest of their name, or their commands would fall under the same key.
std::string plugin_command_key(std::string_view facility, std::string_view command) {
  if (facility.starts_with("core:")) facility.remove_prefix(5);
  std::string key = "plugin:";
  key.append(facility).append("|").append(command);
  return key;
}

TextMap<PermissionManifest> build_permission_manifests() {
  TextMap<PermissionManifest> manifests;
  // "core" has a default set but no permissions of its own; its members lead to the manifests
  // added below.
  manifests.emplace("core", PermissionManifest{.default_set = default_set(core_default_members)});
  for (const FacilityData& data : facility_data()) {
    PermissionManifest manifest{.default_set = default_set(data.default_members)};
    for (std::string_view command : data.commands) {
      // Each command yields two permissions: "emit_to" gives "allow-emit-to" and "deny-emit-to".
      for (bool allow : {true, false}) {
        Permission permission = command_permission(allow ? "allow-" : "deny-", command, allow);
        // The key is copied out first because the permission itself is moved into the map by the
        // same call.
        std::string id = permission.identifier;
        manifest.permissions.emplace(std::move(id), std::move(permission));
      }
    }
    // No command produces "allow-default-urls", yet the opener's default members name it. Without
    // this entry, expanding "opener:default" would fail.
    if (data.name == "opener") {
      Permission urls;
      urls.identifier = "allow-default-urls";
      urls.scope_allow = url_entries();
      manifest.permissions.emplace(urls.identifier, urls);
    }
    manifests.emplace(std::string(data.name), std::move(manifest));
  }
  return manifests;
}

// Works in two passes: first it groups the windows by the set they name, then it expands each set
// once for its whole group. If window "a" names x and y and window "b" names y, the groups are x:
// {a} and y: {a, b}, and each grant made from y carries two label patterns.
std::expected<GrantExpansion, PermissionDataError> expand_window_grants(
    const TextMap<PermissionManifest>& manifests) {
  Expander expander{.manifests = manifests, .out = {}};
  // Each set once, in the order the windows first name it, for every window that names it.
  std::vector<std::pair<std::string_view, Labels>> granted;
  for (const DeclaredWindow& window : declared_windows) {
    for (std::string_view reference : window.grant_sets) {
      auto entry =
          std::ranges::find(granted, reference, &std::pair<std::string_view, Labels>::first);
      // insert may reallocate the vector and invalidate `entry`, so the iterator it returns is
      // taken for the push_back below.
      if (entry == granted.end()) entry = granted.insert(entry, {reference, Labels{}});
      entry->second.push_back(window.label);
    }
  }
  for (const auto& [reference, labels] : granted) {
    // The first set that fails ends the expansion, and the caller gets the error without any
    // grants.
    if (auto done = expander.grant_set(reference, labels); !done)
      return std::unexpected(done.error());
  }
  // `out` is a member, which a plain return would copy; std::move hands its tables over instead.
  return std::move(expander.out);
}

// Uses the built-in manifests. The overload below takes them as an argument, so the same expansion
// also works on changed ones.
std::expected<PermissionAuthority, PermissionDataError> build_permission_authority() {
  return build_permission_authority(build_permission_manifests());
}

std::expected<PermissionAuthority, PermissionDataError> build_permission_authority(
    TextMap<PermissionManifest> manifests) {
  PermissionAuthority authority;
  // Must come before the expansion, which reads authority.manifests; the parameter has been moved
  // from and is not used again.
  authority.manifests = std::move(manifests);
  auto expansion = expand_window_grants(authority.manifests);
  // The partly filled authority is dropped here. build_generated_context turns this error into a
  // std::logic_error.
  if (!expansion) return std::unexpected(expansion.error());
  authority.allowed = std::move(expansion->allowed);
  authority.denied = std::move(expansion->denied);
  // What the granted sets say, so that a scope permission changed in a manifest takes effect.
  authority.global_scopes = std::move(expansion->global_scopes);
  authority.app_manifest_present = false;
  return authority;
}

}  // namespace pelmora_desktop::app_context
