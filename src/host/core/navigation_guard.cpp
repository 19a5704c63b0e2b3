#include "src/host/core/navigation_guard.h"

#include "config/permissions.h"
#include "src/base/url/url.h"

namespace pelmora_desktop::host {

void NavigationGuard::host_loads(std::string url) {
  host_load_ = std::move(url);
}

bool NavigationGuard::allow_request(std::string_view target, std::string_view committed_url,
                                    Redirect redirect) const {
  if (!app_context::is_local_page(target)) return true;
  // The server, not the host or a local page, chose that address.
  if (redirect == Redirect::Yes) return false;
  if (app_context::is_local_page(committed_url)) return true;
  // Perhaps the host's load; its response, whose frame is known, decides.
  return !host_load_.empty() && target == host_load_;
}

bool NavigationGuard::allow_response(std::string_view url, Frame frame,
                                     std::string_view committed_url) {
  bool hosts = false;
  if (frame == Frame::Main) {
    hosts = !host_load_.empty() && url == host_load_;
    host_load_.clear();
  }
  if (!app_context::is_local_page(url) || app_context::is_local_page(committed_url)) return true;
  return hosts;
}

bool NavigationGuard::is_local_file(std::string_view target) {
  // Read as the parser reads it, so " file:…" and "fi\tle:…" are file URLs here as they are to the
  // web view; one whose host the parser refuses is still one.
  const auto scheme = base::scheme_as_parsed(target);
  return scheme && *scheme == "file";
}

void NavigationGuard::main_frame_committed() {
  host_load_.clear();
}

}  // namespace pelmora_desktop::host
