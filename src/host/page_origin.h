#pragma once
// Decisions by the origin of a page's document: whether a call the bridge received comes from the
// committed document, and whether a web view may load a page of the local page origin. Pure
// functions: any thread.

#include <string_view>

namespace pelmora_desktop::host {

// A call stamped by document `stamp_url` may be checked against the committed `page_url`: both
// have an origin (read as the web view reads them, src/base/url) and it is the same. A page that
// calls and then navigates elsewhere fails this, and so does an opaque origin (about:, data:,
// file:), which equals no other.
bool stamp_matches_page(std::string_view stamp_url, std::string_view page_url);

// Who asked for a load: the host itself (a window's start address, navigate()) or the page.
enum class LoadRequester { Host, Page };

// Whether a web view may load `target` in any of its frames: a page of the local page origin only
// when the host itself asked for it or the committed document is a local page already. A remote
// page can neither frame nor navigate to the local pages, so it never sees their grants.
bool navigation_allowed(std::string_view target, std::string_view committed_url,
                        LoadRequester requester);

}  // namespace pelmora_desktop::host
