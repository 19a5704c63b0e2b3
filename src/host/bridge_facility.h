#pragma once
// What the page bridge checks of a call before the command check sees it: the document that
// stamped the call must have the origin of the web view's committed document. Pure functions:
// any thread.

#include <string_view>

namespace pelmora_desktop::host {

// A call stamped by document `stamp_url` may be checked against the committed `page_url`: both
// have an origin (read as the web view reads them, src/base/url) and it is the same. A page that
// calls and then navigates elsewhere fails this, and so does an opaque origin (about:, data:,
// file:), which equals no other.
bool stamp_matches_page(std::string_view stamp_url, std::string_view page_url);

// Whether a web view may load `target` in any of its frames: a page of the local page origin only
// when the host itself asked for it or the committed document is a local page already. A remote
// page can neither frame nor navigate to the local pages, so it never sees their grants.
bool navigation_allowed(std::string_view target, std::string_view committed_url,
                        bool host_initiated);

}  // namespace pelmora_desktop::host
