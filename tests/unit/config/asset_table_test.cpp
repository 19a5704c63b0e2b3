/*
 * Checks the asset table built into the program against the dist folder, and the behaviour of
 * EmbeddedAssetTable on small tables made in the test. For the built table the files on disk are
 * the reference: keys and contents are read from there, while script digests are worked out again
 * from the decoded pages. The small tables bring in what a good build does not hold, such as
 * streams that fail to decode. A TestTable owns the bytes its table borrows, so it has to outlive
 * every use of that table.
 */
#include "config/asset_table.h"

#include <cctype>
#include <filesystem>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/content_policy.h"
#include "config/windows.h"
#include "tests/support/digest.h"
#include "tests/support/files.h"
#include "tests/unit/config/config_fixtures.h"

namespace pelmora_desktop::app_context {
namespace {

using namespace pelmora_desktop::app_context::test_support;
namespace fs = std::filesystem;

using ::pelmora_desktop::testing::read_file;
using ::pelmora_desktop::testing::sha256_source;

// The text of every <script> element of a page, found independently of the generator. (No
// std::regex here: it recurses once per character and overflows the stack on a long script.)
std::vector<std::string> inline_scripts(const std::string& page) {
  // Tag names ignore case, so the search runs on a lower-case copy while the text is cut from the
  // original. Folding replaces byte for byte, so a position in one is valid in the other.
  std::string folded = page;
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> out;
  for (std::size_t at = folded.find("<script"); at != std::string::npos;
       at = folded.find("<script", at + 1)) {
    const std::size_t open_end = folded.find('>', at);
    const std::size_t close = folded.find("</script", open_end);
    // A search that starts at npos finds nothing, so a missing '>' leaves close at npos as well
    // and both results can be checked together here.
    if (open_end == std::string::npos || close == std::string::npos) break;
    out.push_back(page.substr(open_end + 1, close - open_end - 1));
    // Going on from the closing tag skips the script's own text, so a "<script" written inside a
    // script is not counted as another element.
    at = close;
  }
  return out;
}

std::set<std::string> dist_keys() {
  std::set<std::string> keys;
  for (const auto& item : fs::recursive_directory_iterator(PELMORA_DIST_DIR)) {
    if (item.is_regular_file()) {
      // Keys are paths below dist with a slash in front: sub/icon.png becomes "/sub/icon.png".
      // generic_string gives forward slashes on Windows too.
      keys.insert("/" + item.path().lexically_relative(PELMORA_DIST_DIR).generic_string());
    }
  }
  return keys;
}

TEST(BuiltAssetTable, HoldsEveryFileOfDistOnceInKeyOrder) {
  const EmbeddedAssetTable table = embedded_asset_table();
  std::set<std::string> seen;
  std::string previous;
  for (const StoredFile& file : table.iterate()) {
    EXPECT_TRUE(seen.insert(std::string(file.key)).second) << file.key;
    // The empty starting value sorts before any key, so the first comparison holds. After that
    // each key must be strictly greater than the one before, which excludes equal neighbours as
    // well as a wrong order.
    EXPECT_LT(previous, file.key);
    previous = std::string(file.key);
    EXPECT_FALSE(file.bytes.empty());
  }
  // Comparing the whole sets catches a file missing from the table as well as an entry that dist
  // no longer has.
  EXPECT_EQ(seen, dist_keys());
  EXPECT_TRUE(seen.contains("/index.html"));
  EXPECT_TRUE(seen.contains("/icon.png"));
}

// Each declared window opens a page the table holds, under a label of its own.
TEST(BuiltAssetTable, HoldsThePageOfEveryDeclaredWindow) {
  const auto keys = dist_keys();
  std::set<std::string_view> labels;
  for (const DeclaredWindow& window : declared_windows) {
    EXPECT_TRUE(labels.insert(window.label).second) << window.label;
    EXPECT_TRUE(keys.contains("/" + std::string(window.page))) << window.page;
  }
}

TEST(BuiltAssetTable, NonPageFilesDecodeToTheirExactBytes) {
  const EmbeddedAssetTable table = embedded_asset_table();
  for (const std::string& key : dist_keys()) {
    // Pages are left out because the generator may inline modules and fill in settings, so their
    // stored text need not equal the file in dist.
    if (key.ends_with(".html")) continue;
    SCOPED_TRACE(key);
    // The leading slash has to go: joining a path that starts with one would replace
    // PELMORA_DIST_DIR instead of extending it.
    EXPECT_EQ(table.get(key), read_file(fs::path(PELMORA_DIST_DIR) / key.substr(1)));
  }
}

// The build check: every stored digest is the digest of its page's script as served, so the web
// view runs it; and every page is finished (no build step left undone).
TEST(BuiltAssetTable, EveryStoredDigestMatchesItsPagesInlineScript) {
  const EmbeddedAssetTable table = embedded_asset_table();
  std::size_t pages = 0;
  for (const std::string& key : dist_keys()) {
    if (!key.ends_with(".html")) {
      // Shared hashes are returned for any key, so an empty list here also means that the built
      // table has no shared ones.
      EXPECT_TRUE(table.policy_hashes(key).empty()) << key;
      continue;
    }
    SCOPED_TRACE(key);
    ++pages;
    std::optional<std::string> page = table.get(key);
    ASSERT_TRUE(page.has_value());
    std::vector<std::string> scripts = inline_scripts(*page);
    std::vector<std::string> expected;
    for (const auto& script : scripts) expected.push_back(sha256_source(script));
    std::vector<std::string> stored;
    for (const PolicyHash& hash : table.policy_hashes(key)) {
      EXPECT_EQ(hash.kind, PolicyHashKind::Script);
      // A SHA-256 digest of 32 bytes takes 44 Base64 characters; with the 7 of "sha256-" and two
      // single quotes that makes 53.
      EXPECT_EQ(hash.value.size(), 53u);
      stored.emplace_back(hash.value);
    }
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(scripts.size(), 1u);
    // Strict, as its modules are tested.
    for (const auto& script : scripts) EXPECT_TRUE(script.starts_with("\"use strict\";"));
    EXPECT_THAT(*page, ::testing::Not(::testing::HasSubstr("@PELMORA_")));
    EXPECT_THAT(*page, ::testing::Not(::testing::HasSubstr("// @inline")));
    // The script is allowed by its digest, and filling in a nonce would change the text that
    // digest was taken from.
    EXPECT_THAT(*page, ::testing::Not(::testing::HasSubstr(std::string(script_nonce_placeholder))));
    EXPECT_THAT(*page, ::testing::HasSubstr("<style nonce=\"" +
                                            std::string(style_nonce_placeholder) + "\">"));
    // An attribute cannot carry a nonce, and once style-src names a nonce browsers ignore
    // 'unsafe-inline', so such styles would be dropped.
    EXPECT_THAT(*page, ::testing::Not(::testing::ContainsRegex("<[a-zA-Z][^>]* style=")));
  }
  // Without this check a dist folder with no pages would pass with no digest compared.
  EXPECT_GE(pages, 1u);
}

TEST(EmbeddedAssetTable, GetGivesNothingForAbsentKeysAndStreamsThatDoNotDecode) {
  const std::string content(5000, 'x');
  std::vector<std::uint8_t> good = brotli(content);
  // One stream lacks its last byte, the other is complete but followed by four more. Both must
  // give nothing, so get returns the whole content or none of it, never the part that did decode.
  std::string truncated(good.begin(), good.end() - 1);
  std::string trailing(good.begin(), good.end());
  trailing += "junk";
  // "/empty.bin" is stored as zero bytes, which is not a Brotli stream at all. It differs from an
  // empty file, whose compressed form still has at least one byte.
  TestTable files({{"/good.txt", content},
                   {"/empty.bin", "", true},
                   {"/garbage.bin", "definitely not brotli", true},
                   {"/truncated.bin", truncated, true},
                   {"/trailing.bin", trailing, true}});
  const EmbeddedAssetTable table = files.table();
  EXPECT_EQ(table.get("/good.txt"), content);
  for (std::string_view key : {"/empty.bin", "/garbage.bin", "/truncated.bin", "/trailing.bin",
                               "/absent", "good.txt", "/GOOD.TXT", "/good.txt/"}) {
    EXPECT_EQ(table.get(key), std::nullopt) << key;
  }
}

TEST(EmbeddedAssetTable, DecodesFilesLargerThanItsBuffers) {
  std::string content;
  // The remainders jump about (i = 1 gives 7919, i = 2 gives 5831) and repeat only after 10007
  // numbers, so the text comes to about 147,000 bytes with little for the compressor to shorten
  // early on.
  for (int i = 0; i < 30000; ++i) content += std::to_string(i * 7919 % 10007) + ",";
  TestTable files({{"/big.csv", content}});
  EXPECT_EQ(files.table().get("/big.csv"), content);
}

TEST(EmbeddedAssetTable, PolicyHashesAreTheSharedOnesThenThePagesOwn) {
  const PolicyHash shared{PolicyHashKind::Style, "'sha256-shared'"};
  const PolicyHash own{PolicyHashKind::Script, "'sha256-own'"};
  const PolicyHash own2{PolicyHashKind::Style, "'sha256-own2'"};
  TestTable files({{"/a.html", ""}, {"/b.html", ""}}, {{"/a.html", {own, own2}}}, {shared});
  const EmbeddedAssetTable table = files.table();
  auto values = [&](std::string_view key) {
    std::vector<std::string_view> out;
    for (const auto& h : table.policy_hashes(key)) out.push_back(h.value);
    return out;
  };
  EXPECT_THAT(values("/a.html"),
              ::testing::ElementsAre("'sha256-shared'", "'sha256-own'", "'sha256-own2'"));
  EXPECT_THAT(values("/b.html"), ::testing::ElementsAre("'sha256-shared'"));
  // This key is not in the table, yet it gets the shared hashes: they do not depend on the file
  // being there.
  EXPECT_THAT(values("/icon.png"), ::testing::ElementsAre("'sha256-shared'"));
}

}  // namespace
}  // namespace pelmora_desktop::app_context
