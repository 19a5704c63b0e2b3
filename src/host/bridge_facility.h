#pragma once
// What the page bridge checks of a call before the command check sees it: the document that
// stamped the call must have the origin of the web view's committed document. Pure functions:
// any thread.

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

// Whether a web view may load `target` in any of its frames: a page of the local page origin only
// when the host itself asked for it or the committed document is a local page already. A remote
// page can neither frame nor navigate to the local pages, so it never sees their grants.
bool navigation_allowed(std::string_view target, std::string_view committed_url,
                        bool host_initiated);

}  // namespace pelmora_desktop::host
