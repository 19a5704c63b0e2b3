// The readers of the local page origin (the permission check's local test, the local page
// handler's path) read a URL as the web view does, so no spelling of an address makes them
// disagree with each other or with the origin the web view compares.
#include "config/local_origin.h"

#include <gtest/gtest.h>

#include "config/local_page_handler.h"
#include "config/permissions.h"

namespace pelmora_desktop::app_context {
namespace {

TEST(LocalOrigin, EveryReaderTakesTheProbeUrlsAsTheWebViewReadsThem) {
  struct Case {
    std::string_view url;
    bool local;
    std::string_view path;  // the handler's path; empty off the local origin
  } cases[] = {
      {"pelmora-app://localhost/index.html", true, "/index.html"},
      // The web view lower-cases the scheme and compares hosts without letter case.
      {"PELMORA-APP://localhost/", true, "/"},
      {"pelmora-app://LOCALHOST/", true, "/"},
      // Surrounding blanks are dropped and tabs removed before a URL is read.
      {" pelmora-app://localhost/index.html", true, "/index.html"},
      {"pelmora-app://local\thost/upload-settings.html", true, "/upload-settings.html"},
      // User information is no part of the origin.
      {"pelmora-app://user@localhost/", true, "/"},
      {"pelmora-app://localhost:1/", false, ""},
      {"pelmora-app://localhost.evil.test/", false, ""},
      {"pelmora-app://evil@evil.test/", false, ""},
      {"pelmora-app:localhost/index.html", false, ""},
      {"http://localhost/index.html", false, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_local_page(c.url), c.local) << c.url;
    EXPECT_EQ(request_path(c.url), c.path) << c.url;
  }
}

}  // namespace
}  // namespace pelmora_desktop::app_context
