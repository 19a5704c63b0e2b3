/*
 * Turns a scope's untyped allow and deny values into entries with compiled URL patterns, then
 * decides from them whether a URL may be opened with a given program. Parsing is a separate step,
 * so one parsed scope can serve many checks, which only read it. Nothing is permitted by default:
 * without a matching allow entry the URL is refused.
 */
#include "config/permission_opener.h"

#include <algorithm>

namespace pelmora_desktop::app_context {
namespace {

std::vector<OpenerUrlEntry> read_entries(const std::vector<ScopeValue>& values) {
  std::vector<OpenerUrlEntry> entries;
  for (const ScopeValue& value : values) {
    const auto* map = std::get_if<ScopeValue::Map>(&value.value);
    if (map == nullptr) continue;
    auto url = map->find("url");
    if (url == map->end()) continue;
    const auto* text = std::get_if<std::string>(&url->second.value);
    if (text == nullptr) continue;
    auto pattern = LabelPattern::compile(*text);
    if (!pattern) continue;
    OpenerUrlEntry entry{.url = std::move(*pattern), .app = std::nullopt};
    if (auto app = map->find("app"); app != map->end()) {
      // An "app" that is not text drops the whole entry; keeping it without a program would turn
      // it into an entry for the default one.
      const auto* app_text = std::get_if<std::string>(&app->second.value);
      if (app_text == nullptr) continue;
      entry.app = *app_text;
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

bool entry_matches(const OpenerUrlEntry& entry, std::string_view url,
                   std::optional<std::string_view> with) {
  const bool same_program = entry.app ? (with && *with == *entry.app) : !with.has_value();
  return same_program && entry.url.matches(url);
}

}  // namespace

OpenerUrlScope parse_opener_url_scope(const PermissionScope& scope) {
  return OpenerUrlScope{.allow = read_entries(scope.allow), .deny = read_entries(scope.deny)};
}

std::expected<void, std::string> check_open_url(std::span<const OpenerUrlScope* const> scopes,
                                                std::string_view url,
                                                std::optional<std::string_view> with) {
  auto any_of = [&](auto member) {
    return std::ranges::any_of(scopes, [&](const OpenerUrlScope* scope) {
      // A null scope contributes no entries, so a list of nulls or an empty list ends in refusal.
      return scope != nullptr &&
             std::ranges::any_of(scope->*member, [&](const OpenerUrlEntry& entry) {
               return entry_matches(entry, url, with);
             });
    });
  };
  // Both questions run over the joined scopes, so a deny entry in one scope overrides an allow
  // entry in another.
  if (!any_of(&OpenerUrlScope::deny) && any_of(&OpenerUrlScope::allow)) return {};
  std::string refusal = "Not allowed to open url " + std::string(url);
  if (with) refusal += " with " + std::string(*with);
  return std::unexpected(std::move(refusal));
}

}  // namespace pelmora_desktop::app_context
