#pragma once
// Decisions by the origin of a page's document: whether a call the bridge received comes from the
// committed document. Pure functions: any thread.

#include <optional>
#include <string>
#include <string_view>

namespace pelmora_desktop::host {

// "scheme://host[:port]" of a hierarchical URL: scheme and host lower-cased, user information and
// a scheme's default port dropped. None for a URL without an authority (about:, data:, blob:),
// whose origin is opaque and equals no other.
std::optional<std::string> url_origin(std::string_view url);

// A call stamped by document `stamp_url` may be checked against the committed `page_url`: both
// have an origin and it is the same. A page that calls and then navigates elsewhere fails this.
bool stamp_matches_page(std::string_view stamp_url, std::string_view page_url);

}  // namespace pelmora_desktop::host
