// Local pages in a GTK window: the scheme, its content policy, injected scripts, file: refusal.
// Pages report by changing their location's fragment, which the host's committed URL follows.
#include <gtest/gtest.h>

#include <fstream>

#include "tests/integration/host/host_fixture.h"

namespace pelmora_desktop::testing {
namespace {

class PageTest : public HostTest {
 protected:
  // Opens window "main" on `start` with `scripts` injected and runs until the committed URL has a
  // fragment; returns it (without "#").
  std::string fragment_after_load(std::unique_ptr<MapAssetSource> pages, std::string start,
                                  std::vector<std::string> scripts = {}) {
    std::shared_ptr<host::Window> main;
    auto settings = main_on_start_page();
    settings.url = host::WebViewUrl::app(std::move(start));
    settings.initialization_scripts = std::move(scripts);
    auto app = make_app(std::move(pages), opening_window(main, std::move(settings)));
    if (!app) return {};
    std::string fragment;
    run_until(*app, [&] {
      auto url = main->web_view().url();
      if (!url) return false;
      auto hash = url->find('#');
      if (hash == std::string::npos) return false;
      fragment = url->substr(hash + 1);
      return true;
    });
    return fragment;
  }
};

TEST_F(PageTest, InjectedScriptsRunFirstInOrderAndOnlyInTheMainFrame) {
  auto pages = std::make_unique<MapAssetSource>();
  // The frame tells its parent what it saw of the injected scripts.
  pages->add_page("/frame.html", "",
                  "parent.__frameSaw = window.__order === undefined ? 'none' : "
                  "window.__order.join('+');");
  pages->add_page("/index.html", "<iframe src=\"/frame.html\"></iframe>",
                  "var seen = (window.__order || []).concat('page').join('+');"
                  "document.querySelector('iframe').addEventListener('load', function () {"
                  "  location.hash = seen + '|' + window.__frameSaw + '|' + location.origin;"
                  "});");
  auto fragment =
      fragment_after_load(std::move(pages), "index.html",
                          {"window.__order = (window.__order || []).concat('first');",
                           "window.__order = (window.__order || []).concat('second');"});
  EXPECT_EQ(fragment, "first+second+page|none|pelmora-app://localhost");
}

// The page's script runs only while the digest stored for it matches; the injected script, which
// the policy does not govern, reports either way.
TEST_F(PageTest, TheContentPolicyAdmitsOnlyTheStoredDigest) {
  const std::string script = "window.__pageRan = true;";
  const std::string reporter =
      "document.addEventListener('DOMContentLoaded', function () {"
      "  setTimeout(function () { location.hash = window.__pageRan ? 'ran' : 'blocked'; }, 0);"
      "});";
  struct Case {
    std::string digest;
    const char* expected;
  };
  const Case cases[] = {
      {sha256_source(script), "ran"},
      {sha256_source("window.__pageRan = false;"), "blocked"},
  };
  for (const auto& c : cases) {
    auto pages = std::make_unique<MapAssetSource>();
    pages->add("/index.html", page_with_script("", script), {c.digest});
    EXPECT_EQ(fragment_after_load(std::move(pages), "index.html", {reporter}), c.expected);
  }
}

// Pages of our scheme cannot reach file: anyway; the host's own navigation can, so it is the one
// that shows the refusal (a file dropped on the view takes the same road).
TEST_F(PageTest, FileNavigationsAreRefused) {
  const auto probe = home() / "probe.html";
  std::ofstream(probe) << "<script>location.hash = 'file-page-ran';</script>";
  auto pages = std::make_unique<MapAssetSource>();
  // Had the navigation been allowed, this document would be gone before its timer fired.
  pages->add_page("/index.html", "",
                  "setTimeout(function () { location.hash = 'still-here'; }, 1500);");
  std::shared_ptr<host::Window> main;
  auto app = make_app(std::move(pages), opening_window(main));
  ASSERT_NE(app, nullptr);
  bool navigated = false;
  std::string url;
  run_until(*app, [&] {
    url = main->web_view().url().value_or("");
    if (!navigated && url == "pelmora-app://localhost/index.html") {
      navigated = main->web_view().navigate("file://" + probe.string()).has_value();
    }
    return url.find('#') != std::string::npos;
  });
  EXPECT_EQ(url, "pelmora-app://localhost/index.html#still-here");
}

}  // namespace
}  // namespace pelmora_desktop::testing
