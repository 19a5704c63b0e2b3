#pragma once
// The link opener: the page commands open_url (within the opener's URL scope) and
// reveal_item_in_dir, and the rule for new-window requests of web views. Handing an address to
// the system happens through DefaultHandler, which the back end supplies and tests replace.
// Commands run on the main thread; the handler must return at once.

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "src/host/core/page_command_check.h"

namespace pelmora_desktop::host {

struct DefaultHandler {
  // Opens an address with the system's default handler for it.
  std::function<void(std::string url)> open_url;
  // Shows the folder that holds `item`.
  std::function<void(std::filesystem::path item)> reveal_item;
};

// The handler used from now on (any thread). The back end installs its own when the application
// is built unless one is installed already.
void set_default_handler(DefaultHandler handler);
void set_default_handler_if_unset(DefaultHandler handler);
DefaultHandler default_handler();

// Whether the user's own action (a click, a key) led to a request.
enum class UserGesture { Present, Absent };

// Whether a web view's request for a new window goes to the system's default handler: only from
// window "main", only after a user gesture, only for addresses that begin exactly with
// "http://", "https://", "mailto:" or "tel:", and never a "mailto:" address whose query names an
// attachment. Every other new-window request is ignored.
bool new_window_goes_to_default_handler(std::string_view window_label, std::string_view url,
                                        UserGesture gesture);

// The "opener" page facility; its URL scope comes from `authority`, which must outlive it.
std::shared_ptr<PageFacility> make_opener_facility(LockedAuthority& authority);

}  // namespace pelmora_desktop::host
