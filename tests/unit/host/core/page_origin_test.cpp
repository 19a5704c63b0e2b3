// Decisions by page origin: a call may be checked only against the document that made it.
#include <gtest/gtest.h>

#include "src/host/core/page_origin.h"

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

}  // namespace
}  // namespace pelmora_desktop::host
