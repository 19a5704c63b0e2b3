// Decisions by page origin: a call may be checked only against the document that made it, and
// only the host or a local page reaches the local page origin.
#include <gtest/gtest.h>

#include "src/host/page_origin.h"

namespace pelmora_desktop::host {
namespace {

TEST(PageOriginTest, OnlyTheCommittedDocumentsOriginPasses) {
  struct Case {
    const char* stamp;
    const char* page;
    bool passes;
  };
  const Case cases[] = {
      {"pelmora-app://localhost/index.html", "pelmora-app://localhost/index.html#x", true},
      {"https://pelmora.test/a", "https://pelmora.test/b", true},
      // Called from the remote page, checked after the local page committed.
      {"http://127.0.0.2:8080/", "pelmora-app://localhost/landing.html", false},
      {"https://pelmora.test.evil.test/", "https://pelmora.test/", false},
      {"https://pelmora.test/", "http://pelmora.test/", false},
      // The web view reads evil.test as the host, whatever follows the backslash.
      {"https://evil.test\\@pelmora.test/", "https://pelmora.test/", false},
      {"file:///a.html", "file:///a.html", false},
      {"about:blank", "about:blank", false},
      {"pelmora-app://localhost/", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stamp_matches_page(c.stamp, c.page), c.passes) << c.stamp << " vs " << c.page;
  }
}

TEST(PageOriginTest, OnlyLocalPagesAndTheHostReachTheLocalOrigin) {
  struct Case {
    const char* target;
    const char* committed;
    LoadRequester requester;
    bool allowed;
  };
  const Case cases[] = {
      {"pelmora-app://localhost/index.html", "", LoadRequester::Host, true},
      {"pelmora-app://localhost/index.html", "https://pelmora.test/", LoadRequester::Host, true},
      {"pelmora-app://localhost/frame.html", "pelmora-app://localhost/index.html",
       LoadRequester::Page, true},
      {"https://pelmora.test/", "pelmora-app://localhost/index.html", LoadRequester::Page, true},
      {"https://pelmora.test/b", "http://127.0.0.2:8080/", LoadRequester::Page, true},
      // A remote page framing or navigating to a local page.
      {"pelmora-app://localhost/landing.html", "http://127.0.0.2:8080/", LoadRequester::Page,
       false},
      {"pelmora-app://localhost/index.html", "", LoadRequester::Page, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(navigation_allowed(c.target, c.committed, c.requester), c.allowed)
        << c.target << " from " << c.committed;
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
