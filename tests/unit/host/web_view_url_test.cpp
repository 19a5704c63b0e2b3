/*
 * Checks app and external addresses in one table, each for the URL it resolves to and its debug
 * text.
 */
#include "src/host/web_view_url.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::host {
namespace {

struct UrlCase {
  WebViewUrl url;
  // An app path may start with a slash or not; either way one slash follows localhost.
  const char* resolved;
  const char* debug;
};

TEST(WebViewUrl, ResolvesAndPrintsItsDebugForm) {
  const UrlCase cases[] = {
      {WebViewUrl::app("index.html"), "pelmora-app://localhost/index.html", R"(App("index.html"))"},
      {WebViewUrl::app("/upload-settings.html"), "pelmora-app://localhost/upload-settings.html",
       R"(App("/upload-settings.html"))"},
      {WebViewUrl::app(R"(a"b\c)"), R"(pelmora-app://localhost/a"b\c)", R"(App("a\"b\\c"))"},
      {WebViewUrl::external("https://pelmora.test/x?y=1"), "https://pelmora.test/x?y=1",
       R"(External("https://pelmora.test/x?y=1"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.url.resolved(), c.resolved);
    // Quotes and backslashes are escaped only here: a"b\c prints as App("a\"b\\c") but resolves
    // with both unchanged.
    EXPECT_EQ(c.url.debug_form(), c.debug);
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
