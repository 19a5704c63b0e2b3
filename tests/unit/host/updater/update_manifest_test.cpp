/*
 * Checks the three pure steps around an update request: filling the endpoint template, judging
 * whether a URL is https, and parsing the manifest that comes back. Each is a function from text
 * to a result, so the tests need no network and share no state. The manifest tests compare whole
 * error messages, including those of the JSON parser, so a change of wording there fails them.
 */
#include "src/host/updater/detail/update_manifest.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::host {
namespace {

TEST(UpdateEndpoint, FillsEveryPlaceholder) {
  EXPECT_EQ(fill_endpoint("https://api.pelmora.test/app-update/{{target}}/{{arch}}/"
                          "{{current_version}}",
                          update_target, update_arch, "2.1.3"),
            "https://api.pelmora.test/app-update/linux/x86_64/2.1.3");
  // A placeholder may occur twice and in any order, in the query as well as in the path.
  EXPECT_EQ(fill_endpoint("https://u.test/{{arch}}-{{arch}}?v={{current_version}}&t={{target}}",
                          "windows", "x86_64", "2.1.3-rc.1"),
            "https://u.test/x86_64-x86_64?v=2.1.3-rc.1&t=windows");
  // A value that looks like a placeholder is not filled again.
  EXPECT_EQ(fill_endpoint("https://u.test/{{target}}/{{arch}}", "{{arch}}", "x", "1.0.0"),
            "https://u.test/{{arch}}/x");
}

// The scheme is compared without regard to case, but must be followed by "//" and a host. Blanks
// and line feeds are refused wherever they stand, not trimmed, and a port must fit 16 bits, so
// 99999 fails.
TEST(UpdateEndpoint, OnlyHttpsUrlsPass) {
  struct Case {
    const char* url;
    bool https;
  } cases[] = {
      {"https://updates.pelmora.test/p/1", true},
      {"HTTPS://updates.pelmora.test/p/1", true},
      {"http://updates.pelmora.test/p/1", false},
      {"ftp://updates.pelmora.test/p/1", false},
      {"//updates.pelmora.test/p/1", false},
      {"/p/1", false},
      {"https:updates.pelmora.test", false},
      {"https://", false},
      {" https://updates.pelmora.test/", false},
      {"https://updates.pelmora.test/\n", false},
      {"https://updates.pelmora.test/a b", false},
      {"httpsx://updates.pelmora.test/", false},
      {"https:\\\\updates.pelmora.test/p/1", false},
      {"https://updates.pelmora.test:99999/p/1", false},
      {"https://updates<pelmora.test/p/1", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_https_url(c.url), c.https) << c.url;
}

TEST(UpdateManifest, ReadsTheThreeFieldsAndKeepsTheRest) {
  // The body has no blanks between its tokens because dump() writes none, and the comparison at
  // the end is byte for byte. The \n inside the raw string is a JSON escape, so the signature read
  // from it holds real line feeds.
  const std::string body =
      R"({"version":"2.1.4","notes":"x","url":"https://updates.pelmora.test/p/2.1.4",)"
      R"("signature":"untrusted comment: s\nRU\ntrusted comment: t\nAA\n","pub_date":null})";
  auto manifest = read_update_manifest(body);
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->version_text, "2.1.4");
  EXPECT_EQ(manifest->version.to_string(), "2.1.4");
  EXPECT_EQ(manifest->url, "https://updates.pelmora.test/p/2.1.4");
  EXPECT_EQ(manifest->signature, "untrusted comment: s\nRU\ntrusted comment: t\nAA\n");
  // As received, in its own order.
  EXPECT_EQ(manifest->raw.dump(), body);
}

// A manifest whose member "n" holds `levels` arrays, one inside the other.
std::string nested(int levels) {
  // The object around the arrays counts as a level too: nested(63) is 64 levels deep.
  return R"({"version":"2.1.4","url":"https://u.test/p","signature":"s","n":)" +
         std::string(levels, '[') + std::string(levels, ']') + "}";
}

TEST(UpdateManifest, TakesNestingUpToTheLimit) {
  // One less than the limit for the arrays, plus the object, lands exactly on the limit.
  auto manifest = read_update_manifest(nested(max_manifest_depth - 1));
  ASSERT_TRUE(manifest.has_value()) << manifest.error();
  EXPECT_EQ(manifest->raw.dump(), nested(max_manifest_depth - 1));
}

TEST(UpdateManifest, RefusesWhatIsNotSuchAnObject) {
  // A named string because its case keeps a pointer into it. At 400000 levels, code that recursed
  // once per level would be likely to run out of stack, so the refusal has to come before any such
  // walk.
  const std::string deeper = nested(400000);
  struct Case {
    const char* body;
    const char* error;
  } cases[] = {
      {"",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"<html>",
       "parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; last read: '<'"},
      // A number past a double's range, even in a member nobody reads.
      {R"({"version":"2.1.4","url":"https://u.test/p","signature":"s","size":1e400})",
       "number overflow parsing '1e400'"},
      {R"({"version":"2.1.4","url":"https://u.test/p","signature":"s","n":[-1E+999]})",
       "number overflow parsing '-1E+999'"},
      {"[]", "the manifest is not a JSON object"},
      // Deeper than a copy or an answer of it may recurse, even in a member nobody reads.
      {deeper.c_str(), "the manifest is nested deeper than 64 levels"},
      {R"({"url":"https://u.test/p","signature":"s"})", "missing field \"version\""},
      {R"({"version":"2.1.4","signature":"s"})", "missing field \"url\""},
      {R"({"version":"2.1.4","url":"https://u.test/p"})", "missing field \"signature\""},
      {R"({"version":214,"url":"https://u.test/p","signature":"s"})",
       "field \"version\" is not a string"},
      {R"({"version":"2.1.4","url":null,"signature":"s"})", "field \"url\" is not a string"},
      {R"({"version":"v2.1.4","url":"https://u.test/p","signature":"s"})",
       "field \"version\" is not a semantic version: invalid major number 'v2'"},
  };
  // The parser's messages are expected without the bracketed exception id that nlohmann json puts
  // before them. The field errors name the field, and the version error also carries the reason
  // given by the version parser.
  for (const auto& c : cases) {
    auto manifest = read_update_manifest(c.body);
    ASSERT_FALSE(manifest.has_value()) << c.body;
    EXPECT_EQ(manifest.error(), c.error) << c.body;
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
