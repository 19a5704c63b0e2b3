#pragma once
// The permission authority that decides which window's pages may call which host facility, with
// its records. Built once at start-up; afterwards the host keeps it behind its authority lock
// (find_grants and the scope caches are not synchronised by themselves).

#include <any>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <variant>
#include <vector>

namespace pelmora_desktop::app_context {

// Text-keyed maps compare with std::string's ordering, which is byte order (unsigned bytes).
template <class T>
using TextMap = std::map<std::string, T, std::less<>>;

struct ScopeValue {
  using List = std::vector<ScopeValue>;
  using Map = std::map<std::string, ScopeValue, std::less<>>;
  std::variant<std::monostate, bool, std::int64_t, double, std::string, List, Map> value;

  bool operator==(const ScopeValue&) const = default;
};

struct PermissionScope {
  std::vector<ScopeValue> allow;
  std::vector<ScopeValue> deny;

  bool operator==(const PermissionScope&) const = default;
};

struct Permission {
  std::optional<std::uint64_t> version;
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<ScopeValue>> scope_allow;
  std::optional<std::vector<ScopeValue>> scope_deny;
  std::optional<std::vector<std::uint8_t>> platforms;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission identifiers of the same manifest, or "<facility>:default" for another facility's
  // default set.
  std::vector<std::string> members;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set{};
  TextMap<Permission> permissions{};
  TextMap<PermissionSet> named_sets{};
  std::optional<std::string> scope_schema{};  // JSON text; absent in every manifest of this build
};

struct LabelPatternError {
  std::string pattern;
  std::string message;
};

// A shell-style wildcard over a whole label: "?" one character, "*" any run, "[a-z]" / "[!a-z]"
// a class; everything else matches itself, case-sensitively. Characters are UTF-8 code points; an
// ill-formed byte is a character of its own that matches only the same byte.
class LabelPattern {
 public:
  static std::expected<LabelPattern, LabelPatternError> compile(std::string_view source);

  bool matches(std::string_view text) const;
  const std::string& source() const { return source_; }

  struct Range {
    char32_t first;
    char32_t last;
  };
  struct Token {
    enum class Kind { Literal, AnyOne, AnyRun, Class } kind;
    char32_t literal = 0;
    bool negated = false;
    std::vector<Range> ranges{};
  };

 private:
  std::string source_;
  std::vector<Token> tokens_;
};

// A remote grant's URL pattern, kept as its source and a shared compiled test. The test answers
// nullopt when it cannot decide, which counts as no match. This build has no remote grant.
struct RemoteContext {
  std::string pattern;
  std::shared_ptr<const std::function<std::optional<bool>(std::string_view url)>> test;
};
struct LocalContext {};
using GrantContext = std::variant<LocalContext, RemoteContext>;

struct LocalCaller {};
struct RemoteCaller {
  std::string url;
};
using CallerOrigin = std::variant<LocalCaller, RemoteCaller>;

struct PermissionGrant {
  GrantContext context{};
  std::vector<LabelPattern> window_patterns{};
  std::vector<LabelPattern> webview_patterns{};
  std::optional<std::uint64_t> scope_id{};
};

using PermissionTable = TextMap<std::vector<PermissionGrant>>;

// A parsed form per type (a facility's own scope entry form), filled the first time it is asked.
class TypedStore {
 public:
  template <class T>
  std::shared_ptr<const T> get() const {
    auto it = entries_.find(std::type_index(typeid(T)));
    if (it == entries_.end()) return nullptr;
    return std::any_cast<std::shared_ptr<const T>>(it->second);
  }
  template <class T>
  void put(std::shared_ptr<const T> value) {
    entries_.insert_or_assign(std::type_index(typeid(T)), std::any(std::move(value)));
  }
  bool empty() const { return entries_.empty(); }

 private:
  std::map<std::type_index, std::any> entries_;
};

struct PermissionAuthority {
  TextMap<PermissionManifest> manifests;
  PermissionTable allowed;
  PermissionTable denied;
  std::map<std::uint64_t, PermissionScope> command_scopes;
  TextMap<PermissionScope> global_scopes;
  // Off: the program's own commands are not checked against the tables.
  bool app_manifest_present = false;
  std::map<std::uint64_t, TypedStore> command_scope_cache;
  TypedStore global_scope_cache;

  // The grants of `key` (full text) that cover the caller, copied in table order; nullopt when
  // none does or a denied grant covers the caller's origin. The caller holds the authority lock.
  std::optional<std::vector<PermissionGrant>> find_grants(std::string_view key,
                                                          std::string_view window_label,
                                                          std::string_view webview_label,
                                                          const CallerOrigin& origin) const;

  // The facility's global scope parsed by `parse` into T once, then handed out again.
  template <class T, class Parse>
  std::shared_ptr<const T> global_scope_as(std::string_view facility, Parse parse) {
    if (auto cached = global_scope_cache.get<T>()) return cached;
    static const PermissionScope empty;
    auto it = global_scopes.find(facility);
    auto parsed = std::make_shared<const T>(parse(it == global_scopes.end() ? empty : it->second));
    global_scope_cache.put<T>(parsed);
    return parsed;
  }
};

// Whether a grant's context covers the caller (local with local; remote when its URL test says
// yes for the caller's page).
bool context_matches(const GrantContext& context, const CallerOrigin& origin);

// Whether `url`'s origin, read as the web view reads it (src/base/url), is the local page origin:
// scheme "pelmora-app", host "localhost", no port; any path. No other custom protocol is
// registered, so no further page counts as local.
bool is_local_page(std::string_view url);

}  // namespace pelmora_desktop::app_context
