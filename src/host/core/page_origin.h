#pragma once
// Decisions by the origin of a page's document: whether a call the bridge received comes from the
// committed document. Pure functions: any thread.

#include <string_view>

namespace pelmora_desktop::host {

// A call stamped by document `stamp_url` may be checked against the committed `page_url`: both
// have an origin (read as the web view reads them, src/base/url) and it is the same. A page that
// calls and then navigates elsewhere fails this, and so does an opaque origin (about:, data:,
// file:), which equals no other.
bool stamp_matches_page(std::string_view stamp_url, std::string_view page_url);

}  // namespace pelmora_desktop::host
