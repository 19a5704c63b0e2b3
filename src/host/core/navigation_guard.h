#pragma once
// Which loads a web view may make of the local page origin: a remote page can neither frame nor
// navigate to the local pages, so it never sees their grants; and that no page shows a local
// file. The back end reports what its web
// engine tells it and carries out the answer. One per web view; main thread only.

#include <string>
#include <string_view>

namespace pelmora_desktop::host {

// Whether a server's redirect led to a request.
enum class Redirect { No, Yes };
// The frame a response is for.
enum class Frame { Main, Sub };

class NavigationGuard {
 public:
  // The host itself starts loading `url` in the main frame (a window's start address,
  // navigate()): the main frame's next response for exactly that address is the host's load.
  void host_loads(std::string url);

  // Before `target` is requested in some frame (the engine does not say which), while the main
  // frame shows `committed_url`. A local page is allowed when a local page is committed, or when
  // the host is loading exactly that address; never after a redirect.
  bool allow_request(std::string_view target, std::string_view committed_url,
                     Redirect redirect) const;

  // Before the document that `url` answered commits in `frame`. A local page is allowed when a
  // local page is committed; otherwise only as the host's own load, in the main frame. A main-frame
  // response ends the host's load either way; a subframe neither uses nor ends it.
  bool allow_response(std::string_view url, Frame frame, std::string_view committed_url);

  // Whether a navigation to `target` would show a local file (a file: URL in any letter case, read
  // as base::parse_url reads it): a file dropped on the view or a page's link. Always refused, in
  // any frame.
  static bool is_local_file(std::string_view target);

  // The main frame committed a document: a host load not answered by now was given up.
  void main_frame_committed();

 private:
  std::string host_load_;
};

}  // namespace pelmora_desktop::host
