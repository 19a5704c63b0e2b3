#include "config/local_page_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/local_origin.h"
#include "tests/unit/config/config_fixtures.h"

namespace pelmora_desktop::app_context {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace pelmora_desktop::app_context::test_support;

using namespace std::string_view_literals;
constexpr std::string_view png_bytes = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR-pixels"sv;
constexpr std::string_view index_page =
    "<!DOCTYPE html><html><style nonce=\"__PELMORA_STYLE_NONCE__\"></style>"
    "<script>start()</script>index-page</html>";
constexpr std::string_view upload_page =
    "<!doctype html><html><style nonce=\"__PELMORA_STYLE_NONCE__\"></style>"
    "<script>upload()</script>upload-page</html>";

SecuritySettings plain_policy() {
  SecuritySettings s;
  s.content_policy = std::string("default-src 'self'; script-src 'self'; style-src 'self'");
  return s;
}

std::vector<TestFile> site_files() {
  return {
      {"/index.html", std::string(index_page)},
      {"/upload-settings.html", std::string(upload_page)},
      {"/icon.png", std::string(png_bytes)},
      {"/notes.txt", "plain words"},
      // Looks like a page but its stream is not Brotli.
      {"/broken.html", "this is not a brotli stream", true},
  };
}

std::vector<TestPageHashes> site_hashes() {
  return {{"/index.html", {{PolicyHashKind::Script, "'sha256-index'"}}},
          {"/upload-settings.html", {{PolicyHashKind::Script, "'sha256-upload'"}}}};
}

TEST(RequestPath, CutsQueryAndFragmentAndStripsOnlyOurOrigin) {
  struct Case {
    std::string_view url;
    std::string_view path;
  } cases[] = {
      {"pelmora-app://localhost/upload-settings.html?x=1#y", "/upload-settings.html"},
      {"pelmora-app://localhost/a#frag?not-a-query", "/a"},
      {"pelmora-app://localhost/", "/"},
      {"pelmora-app://localhost", ""},
      {"pelmora-app://localhost?x=/index.html", ""},
      {"https://pelmora.test/index.html", ""},
      {"pelmora-app://localhost.other.test/index.html", ""},
      {"pelmora-app://localhost:8080/index.html", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(request_path(c.url), c.path) << c.url;
}

TEST(MakeAssetKey, NormalisesSeparatorsAndDotSegments) {
  struct Case {
    std::string_view text;
    std::string_view key;
  } cases[] = {
      {"index.html", "/index.html"},
      {"a//b/./c/", "/a/b/c"},
      {"a\\b", "/a/b"},
      {"../x", "/../x"},
      {"a/../b", "/a/../b"},
      {"", "/"},
      {"./.", "/"},
      {"/docs/index.html", "/docs/index.html"},
      // A drive or share prefix stays in front, so such a key can never name a table entry.
      {"C:/index.html", "C:/index.html"},
      {"c:index.html", "c:/index.html"},
      {"\\\\server\\share\\index.html", "\\\\server\\share/index.html"},
  };
  for (const auto& c : cases) EXPECT_EQ(make_asset_key(c.text), c.key) << c.text;
}

TEST(ChooseContentType, SniffsUnlessSvgThenFallsBackToTheExtension) {
  struct Case {
    std::string_view bytes;
    std::string_view path;
    std::string_view type;
  } cases[] = {
      {png_bytes, "icon.png", "image/png"},
      {png_bytes, "picture.txt", "image/png"},
      {"<!DOCTYPE html><p>", "missing.js", "text/html"},
      {" \t\n<html>", "x.json", "text/html"},
      {"<!-- note -->", "x.css", "text/html"},
      {"<Body>", "a", "text/html"},
      {"<!DOCTYPE html>", "logo.svg", "image/svg+xml"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "logo.svg", "image/svg+xml"},
      // "<br" must be followed by a space or ">" to count as HTML.
      {"<brand>", "a.css", "text/css"},
      {"body { }", "a.less", "text/css"},
      {"a,b", "data.csv", "text/csv"},
      {"x", "favicon.ico", "image/vnd.microsoft.icon"},
      {"x", "app.mjs", "text/javascript"},
      {"{}", "data.json", "application/json"},
      {"{}", "data.jsonld", "application/ld+json"},
      {"x", "data.bin", "application/octet-stream"},
      {"hello", "readme.txt", "text/plain"},
      {"hello", "README.TXT", "text/html"},
      {"hello", "noextension", "text/html"},
      {"hello", "archive.tar.unknown", "text/html"},
      {"%PDF-1.7", "file", "application/pdf"},
      {"PK\x03\x04rest", "file.txt", "application/zip"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_content_type(c.bytes, c.path), c.type) << c.path << " / " << c.bytes;
  }
}

struct HandlerCase {
  std::string_view name;
  std::string url;
  std::string_view page_marker;  // which file's bytes were served
  std::string_view content_type;
  std::optional<std::string_view> digest;  // the page digest the policy must carry
  std::vector<std::string> debug_lines;
};

TEST(LocalPageHandler, ResolvesWithFallbacksAndLogsEachFallback) {
  const std::string origin(local_app_origin);
  auto fallback = [](std::string_view p, std::string_view to) {
    return "Asset `" + std::string(p) + "` not found; fallback to " + std::string(to);
  };
  auto three = [&](std::string_view p) {
    return std::vector<std::string>{fallback(p, std::string(p) + ".html"),
                                    fallback(p, std::string(p) + "/index.html"),
                                    fallback(p, "index.html")};
  };
  const HandlerCase cases[] = {
      {"root", origin + "/", "index-page", "text/html", "'sha256-index'", {}},
      {"empty path", origin, "index-page", "text/html", "'sha256-index'", {}},
      {"foreign origin",
       "https://pelmora.test/upload-settings.html",
       "index-page",
       "text/html",
       "'sha256-index'",
       {}},
      {"query and fragment",
       origin + "/upload-settings.html?x=1#y",
       "upload-page",
       "text/html",
       "'sha256-upload'",
       {}},
      {"no extension",
       origin + "/upload-settings",
       "upload-page",
       "text/html",
       "'sha256-upload'",
       {fallback("upload-settings", "upload-settings.html")}},
      {"percent-encoded hyphen",
       origin + "/upload%2Dsettings.html",
       "upload-page",
       "text/html",
       "'sha256-upload'",
       {}},
      {"directory-like path", origin + "/docs/", "index-page", "text/html", "'sha256-index'",
       three("docs")},
      {"missing script", origin + "/missing.js", "index-page", "text/html", "'sha256-index'",
       three("missing.js")},
      {"missing svg", origin + "/logo.svg", "index-page", "image/svg+xml", "'sha256-index'",
       three("logo.svg")},
      {"image", origin + "/icon.png", "IHDR", "image/png", std::nullopt, {}},
      {"not UTF-8", origin + "/%FF", "index-page", "text/html", "'sha256-index'",
       three("\xEF\xBF\xBD")},
      {"stream that does not decode", origin + "/broken.html", "index-page", "text/html",
       "'sha256-index'", three("broken.html")},
      {"text file", origin + "/notes.txt", "plain words", "text/plain", std::nullopt, {}},
  };
  TestTable files(site_files(), site_hashes());
  const EmbeddedAssetTable table = files.table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    LocalPageResponse r = local_page_handler(table, plain_policy(), c.url);
    EXPECT_EQ(r.status, 200);
    EXPECT_THAT(r.body, ::testing::HasSubstr(std::string(c.page_marker)));
    EXPECT_EQ(r.content_type, c.content_type);
    EXPECT_EQ(log.messages(spdlog::level::debug), c.debug_lines);
    EXPECT_THAT(log.messages(spdlog::level::err), IsEmpty());
    ASSERT_GE(r.headers.size(), 2u);
    EXPECT_EQ(r.headers[0], std::make_pair(std::string("Access-Control-Allow-Origin"), origin));
    EXPECT_EQ(r.headers[1],
              std::make_pair(std::string("Content-Type"), std::string(c.content_type)));
    if (c.digest) {
      ASSERT_EQ(r.headers.size(), 3u);
      EXPECT_EQ(r.headers[2].first, "Content-Security-Policy");
      EXPECT_THAT(r.headers[2].second, ::testing::HasSubstr(std::string(*c.digest)));
      EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("__PELMORA_STYLE_NONCE__")));
    } else {
      EXPECT_EQ(r.headers.size(), 2u);
    }
  }
}

TEST(LocalPageHandler, NonHtmlFilesGoOutByteForByte) {
  // A placeholder in a file that is no page stays: only ".html" keys (exactly) get the policy.
  const std::string text = "__PELMORA_STYLE_NONCE__ \xFF raw";
  TestTable files({{"/index.html", std::string(index_page)},
                   {"/page.htm", text},
                   {"/PAGE.HTML", text},
                   {"/style.css", text}});
  const EmbeddedAssetTable table = files.table();
  for (std::string_view path : {"/page.htm", "/PAGE.HTML", "/style.css"}) {
    SCOPED_TRACE(path);
    LocalPageResponse r = local_page_handler(table, plain_policy(),
                                             std::string(local_app_origin) + std::string(path));
    EXPECT_EQ(r.body, text);
    EXPECT_EQ(r.headers.size(), 2u);
  }
}

TEST(LocalPageHandler, AnswersAssetNotFoundWhenTheStartPageIsMissing) {
  struct Case {
    std::string url_path;
    std::string p;
    std::string logged;
  } cases[] = {
      {"/docs/", "docs", "AssetNotFound(\"docs\")"},
      {"/", "index.html", "AssetNotFound(\"index.html\")"},
      {"/a%22b%5Cc", "a\"b\\c", "AssetNotFound(\"a\\\"b\\\\c\")"},
  };
  TestTable files({{"/icon.png", std::string(png_bytes)}});
  const EmbeddedAssetTable table = files.table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url_path);
    LogCapture log;
    LocalPageResponse r =
        local_page_handler(table, plain_policy(), std::string(local_app_origin) + c.url_path);
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.content_type, "text/plain");
    EXPECT_EQ(r.body, "asset not found: " + c.p);
    EXPECT_THAT(r.headers, ElementsAre(std::make_pair(std::string("Access-Control-Allow-Origin"),
                                                      std::string(local_app_origin)),
                                       std::make_pair(std::string("Content-Type"),
                                                      std::string("text/plain"))));
    EXPECT_THAT(log.messages(spdlog::level::err), ElementsAre(c.logged));
  }
}

TEST(LocalPageHandler, ServesTheBuiltTableWithTheBuiltInPolicy) {
  const EmbeddedAssetTable table = embedded_asset_table();
  LocalPageResponse page = local_page_handler(table, std::string(local_app_origin) + "/index.html");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.content_type, "text/html");
  ASSERT_EQ(page.headers.size(), 3u);
  const auto hashes = table.policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_THAT(page.headers[2].second, ::testing::HasSubstr(std::string(hashes[0].value)));
  EXPECT_THAT(page.headers[2].second, ::testing::HasSubstr("'nonce-"));

  LocalPageResponse icon = local_page_handler(table, std::string(local_app_origin) + "/icon.png");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.content_type, "image/png");
  EXPECT_EQ(icon.headers.size(), 2u);
  EXPECT_EQ(icon.body, table.get("/icon.png"));
}

}  // namespace
}  // namespace pelmora_desktop::app_context
