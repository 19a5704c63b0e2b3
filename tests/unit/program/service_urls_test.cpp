#include "src/service_urls.h"

#include <gtest/gtest.h>

namespace pelmora_desktop {
namespace {

struct BaseUrlCase {
  const char* origin;
  const char* expected;
};

TEST(ApiBaseUrl, TrimsWhiteSpaceAndTrailingSlashes) {
  const BaseUrlCase cases[] = {
      {"https://api.pelmora.test", "https://api.pelmora.test"},
      {"https://api.pelmora.test/", "https://api.pelmora.test"},
      {"https://api.pelmora.test///", "https://api.pelmora.test"},
      {"  https://api.pelmora.test/ \t\n", "https://api.pelmora.test"},
      // U+3000 ideographic space and U+00A0 no-break space are white space too.
      {"\u3000https://api.pelmora.test/\u00a0", "https://api.pelmora.test"},
      // A slash inside the text stays; only the end is trimmed.
      {"https://api.pelmora.test/v1/", "https://api.pelmora.test/v1"},
      // White space after the slashes is trimmed first, then the slashes.
      {"https://api.pelmora.test/ /", "https://api.pelmora.test/ "},
      // Nothing left: the origin is used exactly as given.
      {"/", "/"},
      {" // ", " // "},
      {"", ""},
      {"\u2003", "\u2003"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api_base_url(c.origin), c.expected) << "origin: [" << c.origin << "]";
  }
}

}  // namespace
}  // namespace pelmora_desktop
