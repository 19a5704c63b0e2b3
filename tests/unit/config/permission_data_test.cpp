// The constant permission data: the manifests, the grants expanded from their default sets and
// the authority in the built context, held against the window permission table written out here
// independently of the manifests.
#include <gtest/gtest.h>

#include <set>

#include "config/context.h"
#include "config/permission_manifests.h"

namespace pelmora_desktop::app_context {
namespace {

using Names = std::vector<std::string>;

// The keys each window may call, grouped by the facility name inside the key.
struct GrantedFacility {
  std::string facility;
  Names commands;
  bool main_only;
};

const std::vector<GrantedFacility>& window_table() {
  static const std::vector<GrantedFacility> table = {
      {"app",
       {"bundle_type", "host_version", "identifier", "name", "register_listener", "remove_listener",
        "version"},
       false},
      {"deep-link", {"get_current"}, false},
      {"event", {"emit", "emit_to", "listen", "unlisten"}, false},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}, false},
      {"menu",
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
       false},
      {"notification",
       {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
        "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
        "register_action_types", "register_listener", "remove_active", "request_permission",
        "show"},
       false},
      {"opener", {"open_url", "reveal_item_in_dir"}, false},
      {"path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       false},
      {"resources", {"close"}, false},
      {"tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
        "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
        "set_visible"},
       false},
      {"updater", {"check", "download", "download_and_install", "install"}, true},
      {"webview",
       {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"},
       false},
      {"window",
       {"available_monitors",
        "current_monitor",
        "cursor_position",
        "get_all_windows",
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
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "scale_factor",
        "theme",
        "title"},
       false},
  };
  return table;
}

// A scope of {"url": ...} map entries, as the opener reads them.
std::vector<ScopeValue> url_entries(const Names& urls) {
  std::vector<ScopeValue> entries;
  for (const auto& url : urls) {
    ScopeValue entry;
    entry.value.emplace<ScopeValue::Map>()["url"].value = url;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// The link opener's global scope: mail, telephone and web links, nothing denied.
PermissionScope default_url_scope() {
  return {.allow = url_entries({"mailto:*", "tel:*", "http://*", "https://*"}), .deny = {}};
}

std::vector<std::string> label_sources(const std::vector<LabelPattern>& patterns) {
  std::vector<std::string> out;
  for (const auto& p : patterns) out.push_back(p.source());
  return out;
}

TEST(PermissionData, ContextHoldsTheAuthorityItsPartsDescribe) {
  ApplicationContext context = create_context(embedded_asset_table());
  const PermissionAuthority& authority = context.permission_authority;

  Names keys;
  for (const auto& [name, manifest] : authority.manifests) keys.push_back(name);
  EXPECT_EQ(keys, (Names{"core", "core:app", "core:event", "core:image", "core:menu", "core:path",
                         "core:resources", "core:tray", "core:webview", "core:window", "deep-link",
                         "dialog", "log", "notification", "opener", "updater"}));

  EXPECT_EQ(authority.allowed.size(), 111u);
  std::size_t grants = 0, main_patterns = 0, settings_patterns = 0;
  for (const auto& [key, list] : authority.allowed) {
    grants += list.size();
    for (const PermissionGrant& grant : list) {
      for (const auto& p : grant.window_patterns) {
        main_patterns += p.source() == "main";
        settings_patterns += p.source() == "upload-settings";
      }
    }
  }
  EXPECT_EQ(grants, 115u);
  EXPECT_EQ(main_patterns, 115u);
  EXPECT_EQ(settings_patterns, 111u);

  EXPECT_TRUE(authority.denied.empty());
  EXPECT_TRUE(authority.command_scopes.empty());
  ASSERT_EQ(authority.global_scopes.size(), 1u);
  ASSERT_TRUE(authority.global_scopes.contains("opener"));
  EXPECT_EQ(authority.global_scopes.at("opener"), default_url_scope());
  EXPECT_FALSE(authority.app_manifest_present);
  EXPECT_TRUE(authority.command_scope_cache.empty());
  EXPECT_TRUE(authority.global_scope_cache.empty());
}

TEST(PermissionData, AllowedTableEqualsTheWindowTable) {
  auto authority = build_permission_authority();
  ASSERT_TRUE(authority.has_value()) << authority.error().message;

  std::set<std::string> expected_keys;
  for (const GrantedFacility& row : window_table()) {
    for (const std::string& command : row.commands) {
      const std::string key = "plugin:" + row.facility + "|" + command;
      expected_keys.insert(key);
      auto it = authority->allowed.find(key);
      ASSERT_NE(it, authority->allowed.end()) << key;
      const std::size_t expected_grants = row.facility == "event" ? 2 : 1;
      ASSERT_EQ(it->second.size(), expected_grants) << key;
      for (const PermissionGrant& grant : it->second) {
        EXPECT_TRUE(std::holds_alternative<LocalContext>(grant.context)) << key;
        EXPECT_TRUE(grant.webview_patterns.empty()) << key;
        EXPECT_FALSE(grant.scope_id.has_value()) << key;
        EXPECT_EQ(label_sources(grant.window_patterns),
                  row.main_only ? Names{"main"} : (Names{"main", "upload-settings"}))
            << key;
      }
    }
  }
  std::set<std::string> actual_keys;
  for (const auto& [key, list] : authority->allowed) actual_keys.insert(key);
  EXPECT_EQ(actual_keys, expected_keys);
}

struct ManifestSize {
  std::string_view name;
  std::size_t commands;
  std::size_t permissions;
  std::size_t default_members;
  std::size_t default_allows;
};

TEST(PermissionData, ManifestsHaveTheirSizes) {
  const ManifestSize sizes[] = {
      {"core", 0, 0, 9, 0},
      {"core:app", 14, 28, 7, 7},
      {"core:event", 4, 8, 4, 4},
      {"core:image", 5, 10, 5, 5},
      {"core:menu", 22, 44, 22, 22},
      {"core:path", 8, 16, 8, 8},
      {"core:resources", 1, 2, 1, 1},
      {"core:tray", 11, 22, 11, 11},
      {"core:webview", 18, 36, 4, 4},
      {"core:window", 76, 152, 26, 26},
      {"deep-link", 4, 8, 1, 1},
      {"dialog", 5, 10, 5, 5},
      {"log", 1, 2, 1, 1},
      {"notification", 16, 32, 16, 16},
      {"opener", 3, 7, 3, 2},
      {"updater", 4, 8, 4, 4},
  };
  const auto manifests = build_permission_manifests();
  ASSERT_EQ(manifests.size(), std::size(sizes));
  for (const ManifestSize& size : sizes) {
    SCOPED_TRACE(size.name);
    auto it = manifests.find(size.name);
    ASSERT_NE(it, manifests.end());
    const PermissionManifest& manifest = it->second;
    EXPECT_TRUE(manifest.named_sets.empty());
    EXPECT_FALSE(manifest.scope_schema.has_value());
    ASSERT_TRUE(manifest.default_set.has_value());
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_EQ(manifest.default_set->members.size(), size.default_members);
    EXPECT_EQ(manifest.permissions.size(), size.permissions);

    std::set<std::string> commands;
    for (const auto& [id, permission] : manifest.permissions) {
      EXPECT_EQ(id, permission.identifier);
      EXPECT_FALSE(permission.description || permission.version || permission.platforms ||
                   permission.scope_deny)
          << id;
      for (const auto& c : permission.commands_allowed) commands.insert(c);
      // An allow permission allows exactly its own command and denies nothing; a deny the reverse.
      std::string command = id.substr(id.find('-') + 1);
      std::ranges::replace(command, '-', '_');
      if (id.starts_with("deny-")) {
        EXPECT_TRUE(permission.commands_allowed.empty()) << id;
        EXPECT_EQ(permission.commands_denied, Names{command}) << id;
      } else if (id != "allow-default-urls") {
        EXPECT_EQ(permission.commands_allowed, Names{command}) << id;
        EXPECT_TRUE(permission.commands_denied.empty()) << id;
        EXPECT_TRUE(manifest.permissions.contains("deny-" + id.substr(6))) << id;
      }
    }
    EXPECT_EQ(commands.size(), size.commands);

    std::size_t allows = 0;
    for (const std::string& member : manifest.default_set->members) {
      if (member.find(':') != std::string::npos) continue;  // another manifest's set
      auto permission = manifest.permissions.find(member);
      ASSERT_NE(permission, manifest.permissions.end()) << member;
      allows += permission->second.commands_allowed.size();
      EXPECT_TRUE(permission->second.commands_denied.empty()) << member;
    }
    EXPECT_EQ(allows, size.default_allows);
  }
}

TEST(PermissionData, DefaultSetsKeepTheirStoredOrder) {
  const auto manifests = build_permission_manifests();
  const auto& core = manifests.at("core").default_set->members;
  EXPECT_EQ(core, (Names{"core:path:default", "core:event:default", "core:window:default",
                         "core:webview:default", "core:app:default", "core:image:default",
                         "core:resources:default", "core:menu:default", "core:tray:default"}));
  EXPECT_EQ(manifests.at("dialog").default_set->members,
            (Names{"allow-ask", "allow-confirm", "allow-message", "allow-save", "allow-open"}));
  EXPECT_EQ(manifests.at("opener").default_set->members,
            (Names{"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}));
  EXPECT_EQ(
      manifests.at("updater").default_set->members,
      (Names{"allow-check", "allow-download", "allow-install", "allow-download-and-install"}));
  const auto& app = manifests.at("core:app").default_set->members;
  ASSERT_GE(app.size(), 3u);
  EXPECT_EQ(app[0], "allow-version");
  EXPECT_EQ(app[1], "allow-name");
  EXPECT_EQ(app[2], "allow-host-version");
}

TEST(PermissionData, OpenerScopeComesFromItsScopePermission) {
  const auto manifests = build_permission_manifests();
  const Permission& urls = manifests.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.commands_allowed.empty());
  EXPECT_TRUE(urls.commands_denied.empty());
  EXPECT_FALSE(urls.scope_deny.has_value());  // absent, not an empty list
  ASSERT_TRUE(urls.scope_allow.has_value());

  std::vector<std::string> texts;
  for (const ScopeValue& entry : *urls.scope_allow) {
    const auto* map = std::get_if<ScopeValue::Map>(&entry.value);
    ASSERT_NE(map, nullptr);  // a map with one key, not a bare text
    ASSERT_EQ(map->size(), 1u);
    texts.push_back(std::get<std::string>(map->at("url").value));
  }
  EXPECT_EQ(texts, (Names{"mailto:*", "tel:*", "http://*", "https://*"}));

  const PermissionScope scope = default_url_scope();
  EXPECT_EQ(scope.allow, *urls.scope_allow);

  // The expansion of the granted sets brings exactly that scope, and opens no command for it.
  auto expansion = expand_window_grants(manifests);
  ASSERT_TRUE(expansion.has_value());
  ASSERT_EQ(expansion->global_scopes.size(), 1u);
  EXPECT_EQ(expansion->global_scopes.at("opener"), scope);
  EXPECT_TRUE(expansion->denied.empty());
  EXPECT_FALSE(expansion->allowed.contains("plugin:opener|default_urls"));
}

// The authority holds what its manifests grant, not a copy kept beside them: a scope permission
// that changes, or a new one in another granted set, changes the authority's global scopes.
TEST(PermissionData, AuthorityTakesItsGlobalScopesFromTheExpansion) {
  auto manifests = build_permission_manifests();
  Permission& urls = manifests.at("opener").permissions.at("allow-default-urls");
  urls.scope_allow = url_entries({"https://*"});
  urls.scope_deny = url_entries({"https://blocked.test/*"});
  PermissionManifest& notification = manifests.at("notification");
  Permission channels;
  channels.identifier = "allow-default-channels";
  channels.scope_allow = url_entries({"channel:*"});
  notification.permissions.emplace(channels.identifier, channels);
  notification.default_set->members.push_back(channels.identifier);

  auto authority = build_permission_authority(std::move(manifests));
  ASSERT_TRUE(authority.has_value()) << authority.error().message;
  const TextMap<PermissionScope> expected = {
      {"notification", {.allow = url_entries({"channel:*"}), .deny = {}}},
      {"opener",
       {.allow = url_entries({"https://*"}), .deny = url_entries({"https://blocked.test/*"})}},
  };
  EXPECT_EQ(authority->global_scopes, expected);
}

TEST(PermissionData, ExpansionRefusesAMemberThatNamesNothing) {
  auto manifests = build_permission_manifests();
  manifests.at("core:event").default_set->members.push_back("allow-teleport");
  auto expansion = expand_window_grants(manifests);
  ASSERT_FALSE(expansion.has_value());
  EXPECT_NE(expansion.error().message.find("allow-teleport"), std::string::npos);

  manifests = build_permission_manifests();
  manifests.erase("core:tray");
  EXPECT_FALSE(expand_window_grants(manifests).has_value());
}

TEST(PermissionData, TextKeysAreOrderedByUnsignedBytes) {
  // A signed-char comparison would put the two-byte "é" (0xC3 0xA9) before every ASCII letter.
  TextMap<int> map{{"é", 1}, {"z", 2}, {"Z", 3}, {"zz", 4}};
  Names keys;
  for (const auto& [k, v] : map) keys.push_back(k);
  EXPECT_EQ(keys, (Names{"Z", "z", "zz", "é"}));
}

TEST(PermissionData, PluginCommandKeyDropsTheCorePrefix) {
  EXPECT_EQ(plugin_command_key("core:window", "title"), "plugin:window|title");
  EXPECT_EQ(plugin_command_key("opener", "open_url"), "plugin:opener|open_url");
  EXPECT_EQ(plugin_command_key("core", "x"), "plugin:core|x");
}

}  // namespace
}  // namespace pelmora_desktop::app_context
