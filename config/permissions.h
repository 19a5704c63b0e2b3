#pragma once
// The permission authority that decides which window's pages may call which host facility.
// Built once at start-up and read-only afterwards: any thread may read it.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace pelmora_desktop::app_context {

struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue>;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> value;
};

struct PermissionScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;
};

// The facility manifests and window grants land here with the command check; until then the
// authority holds no entries and so grants nothing.
struct PermissionManifest {};
struct PermissionGrant {};
using PermissionTable = std::map<std::string, std::vector<PermissionGrant>>;

struct PermissionAuthority {
  std::map<std::string, PermissionManifest> manifests;
  PermissionTable allowed;
  PermissionTable denied;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  std::map<std::string, PermissionScope> global_scopes;
  // Off: the program's own commands are not checked against the tables.
  bool app_manifest_present = false;
};

}  // namespace pelmora_desktop::app_context
