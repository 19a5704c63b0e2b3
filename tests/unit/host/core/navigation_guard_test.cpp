// Which loads of the local page origin a web view makes: a local page's and the host's own, in
// the main frame; never a redirect's, a remote page's, or a subframe's riding on the host's load.
// And which addresses would show a local file.
#include "src/host/core/navigation_guard.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelmora_desktop::host {
namespace {

constexpr const char* local = "pelmora-app://localhost/index.html";
constexpr const char* local_other = "pelmora-app://localhost/upload-settings.html";
constexpr const char* remote = "https://pelmora.test/files";
constexpr const char* remote_other = "https://pelmora.test/share/abc";

// One thing the web engine reports, and for a decision the expected answer.
struct Step {
  enum class Kind { HostLoads, Request, Response, Committed } kind;
  std::string url{};
  std::string committed{};
  Redirect redirect = Redirect::No;
  Frame frame = Frame::Main;
  bool allowed = true;
};

Step host_loads(std::string url) {
  return {.kind = Step::Kind::HostLoads, .url = std::move(url)};
}
Step request(std::string url, std::string committed, bool allowed,
             Redirect redirect = Redirect::No) {
  return {.kind = Step::Kind::Request,
          .url = std::move(url),
          .committed = std::move(committed),
          .redirect = redirect,
          .allowed = allowed};
}
Step response(std::string url, Frame frame, std::string committed, bool allowed) {
  return {.kind = Step::Kind::Response,
          .url = std::move(url),
          .committed = std::move(committed),
          .frame = frame,
          .allowed = allowed};
}
Step committed() {
  return {.kind = Step::Kind::Committed};
}

struct Case {
  const char* name;
  std::vector<Step> steps;
};

TEST(NavigationGuardTest, LocalPagesLoadOnlyForTheHostOrALocalPage) {
  const Case cases[] = {
      {"a window's start page",
       {host_loads(local), request(local, "", true), response(local, Frame::Main, "", true)}},
      {"a local page framing and opening local pages",
       {request(local_other, local, true), response(local_other, Frame::Sub, local, true),
        response(local_other, Frame::Main, local, true)}},
      {"a remote page framing or opening a local page",
       {request(local, remote, false), response(local, Frame::Sub, remote, false),
        response(local, Frame::Main, remote, false), request(local, "", false)}},
      {"the host sending a remote page's window to a local page",
       {host_loads(local), request(local, remote, true), response(local, Frame::Main, remote, true),
        committed()}},
      {"remote addresses, redirects included",
       {request(remote, local, true), request(remote_other, remote, true, Redirect::Yes),
        response(remote, Frame::Main, local, true), response(remote, Frame::Sub, remote, true)}},
      // The start page hands the window to the web origin, whose answer sends it back.
      {"a redirect to a local page",
       {host_loads(remote), request(remote, local, true),
        request(local_other, local, false, Redirect::Yes),
        request(local_other, remote, false, Redirect::Yes)}},
      {"a redirect to the very page the host loads",
       {host_loads(local), request(local, remote, false, Redirect::Yes)}},
      // A remote page's frame asks for the page the host is loading at that moment.
      {"a subframe borrowing the host's load",
       {host_loads(local), request(local, remote, true), response(local, Frame::Sub, remote, false),
        response(local, Frame::Main, remote, true)}},
      {"a subframe clearing the host's load",
       {host_loads(local), request(remote_other, remote, true),
        response(remote_other, Frame::Sub, remote, true), request(local, remote, true),
        response(local, Frame::Main, remote, true)}},
      // The remote page sent the window elsewhere before the host's load was answered.
      {"a host load given up for another main-frame response",
       {host_loads(local), response(remote_other, Frame::Main, remote, true),
        request(local, remote, false), response(local, Frame::Main, remote, false)}},
      {"a host load given up at a commit",
       {host_loads(local), committed(), request(local, remote, false),
        response(local, Frame::Main, remote, false)}},
      {"the host loading another local page",
       {host_loads(local_other), request(local, remote, false),
        response(local, Frame::Main, remote, false)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NavigationGuard guard;
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.url);
      switch (step.kind) {
        case Step::Kind::HostLoads:
          guard.host_loads(step.url);
          break;
        case Step::Kind::Request:
          EXPECT_EQ(guard.allow_request(step.url, step.committed, step.redirect), step.allowed);
          break;
        case Step::Kind::Response:
          EXPECT_EQ(guard.allow_response(step.url, step.frame, step.committed), step.allowed);
          break;
        case Step::Kind::Committed:
          guard.main_frame_committed();
          break;
      }
    }
  }
}

TEST(NavigationGuardTest, EverySpellingOfAFileUrlIsALocalFile) {
  const std::pair<std::string_view, bool> cases[] = {
      {"file:///home/user/a.txt", true},
      {"FILE:///home/user/a.txt", true},
      {"File://server/share/a.txt", true},
      {"file:a.txt", true},
      // Read as the web view reads its address: what it drops or removes first hides nothing.
      {" file:///etc/passwd", true},
      {"\tfile:///etc/passwd", true},
      {"fi\tle:///etc/passwd", true},
      {"\nfile:///etc/passwd", true},
      {"file:///etc/passwd\r\n", true},
      // A host the parser refuses does not make it some other address.
      {"file://a%2eb/etc/passwd", true},
      {"fi le:///etc/passwd", false},
      {" https://pelmora.test/", false},
      {"https://pelmora.test/file:///a", false},
      {"pelmora-app://localhost/file", false},
      {"files:///a", false},
      {"about:blank", false},
      {"", false},
  };
  for (const auto& [url, file] : cases) EXPECT_EQ(NavigationGuard::is_local_file(url), file) << url;
}

}  // namespace
}  // namespace pelmora_desktop::host
