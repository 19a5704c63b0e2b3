// Decisions by page origin: a call may be checked only against the document that made it.
#include <gtest/gtest.h>

#include "src/host/page_origin.h"

namespace pelmora_desktop::host {
namespace {

TEST(PageOriginTest, OriginsOfPageUrls) {
  struct Case {
    const char* url;
    // nullopt marks a URL that has no origin, such as "about:blank" or an application URL with an
    // empty host.
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"pelmora-app://localhost/index.html", "pelmora-app://localhost"},
      {"PELMORA-APP://LocalHost/x#frag", "pelmora-app://localhost"},
      {"https://pelmora.test:443/files?x=1", "https://pelmora.test"},
      {"https://pelmora.test:8443/", "https://pelmora.test:8443"},
      {"http://user:pw@127.0.0.2:80/", "http://127.0.0.2"},
      {"http://[::1]:8080/a", "http://[::1]:8080"},
      {"about:blank", std::nullopt},
      {"data:text/html,<p>", std::nullopt},
      {"", std::nullopt},
      {"pelmora-app:///index.html", std::nullopt},
  };
  for (const auto& c : cases) {
    // Scheme and host come back in lower case, user and password are dropped, and a port stays
    // only when it is not the scheme's default: ":443" goes from an https URL, ":8443" stays.
    EXPECT_EQ(url_origin(c.url), c.origin) << c.url;
  }
}

TEST(PageOriginTest, OnlyTheCommittedDocumentsOriginPasses) {
  struct Case {
    const char* stamp;
    const char* page;
    // Only origins count, so path and fragment may differ, but the host must match whole:
    // "pelmora.test.evil.test" is not "pelmora.test".
    bool passes;
  };
  const Case cases[] = {
      {"pelmora-app://localhost/index.html", "pelmora-app://localhost/index.html#x", true},
      {"https://pelmora.test/a", "https://pelmora.test/b", true},
      // Called from the remote page, checked after the local page committed.
      {"http://127.0.0.2:8080/", "pelmora-app://localhost/landing.html", false},
      {"https://pelmora.test.evil.test/", "https://pelmora.test/", false},
      {"https://pelmora.test/", "http://pelmora.test/", false},
      {"about:blank", "about:blank", false},
      {"pelmora-app://localhost/", "", false},
  };
  for (const auto& c : cases) {
    // "about:blank" against itself must fail: two missing origins are not a match, so comparing
    // the two optionals alone would let it pass.
    EXPECT_EQ(stamp_matches_page(c.stamp, c.page), c.passes) << c.stamp << " vs " << c.page;
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
