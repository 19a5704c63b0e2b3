#pragma once
// The link opener's URL scope in its parsed form and the check of one URL against it. Plain data
// and pure functions: any thread.

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/permissions.h"

namespace pelmora_desktop::app_context {

struct OpenerUrlEntry {
  LabelPattern url;                // "*" spans "/" too
  std::optional<std::string> app;  // the program the entry allows opening with; none: the default
};

struct OpenerUrlScope {
  std::vector<OpenerUrlEntry> allow;
  std::vector<OpenerUrlEntry> deny;
};

// Reads the map entries with a text "url" (and optionally a text "app"); other entries are not
// URL entries and are left out.
OpenerUrlScope parse_opener_url_scope(const PermissionScope& scope);

// Joins the scopes: a URL matching any deny entry is refused; otherwise it needs an allow entry.
// An entry matches when its pattern matches the whole URL and it names the same program as the
// call (both none included). The refusal is the text the page receives.
std::expected<void, std::string> check_open_url(std::span<const OpenerUrlScope* const> scopes,
                                                std::string_view url,
                                                std::optional<std::string_view> with);

}  // namespace pelmora_desktop::app_context
