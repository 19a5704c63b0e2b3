/*
 * Runs apply_content_policy on small pages and checks the body and the header it returns. The
 * table test gives each case its digests through a TestTable and its nonces through a scripted
 * random source, so they come out as 11, 22 and 33 in the order they are drawn. There the headers
 * are parsed into a map, since directives may come in any order; tests with a single directive
 * compare the text itself. Nonce digits are tested on their own first, as the scripted numbers
 * rely on them.
 */
#include "config/content_policy.h"

#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/config/config_fixtures.h"

namespace pelmora_desktop::app_context {
namespace {

using namespace pelmora_desktop::app_context::test_support;
using Directives = std::map<std::string, std::vector<std::string>>;

// The header's directives; their order is free, the order of sources is not.
Directives parse_header(std::string_view header) {
  Directives out;
  while (!header.empty()) {
    // For the last directive find gives npos, and substr then takes all that is left, so no
    // closing separator is needed. Otherwise the search goes on two characters further, past "; ".
    std::size_t end = header.find("; ");
    std::string_view part = header.substr(0, end);
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (true) {
      std::size_t space = part.find(' ', start);
      // Two spaces in a row would give an empty token here, which then fails the comparison, so
      // stray white space in a header does not go unnoticed.
      tokens.emplace_back(
          part.substr(start, space == std::string_view::npos ? space : space - start));
      if (space == std::string_view::npos) break;
      start = space + 1;
    }
    // The loop adds a token before it can stop, so front() is valid even for an empty part.
    // "img-src 'self' data:" gives the name img-src and two sources.
    std::string name = tokens.front();
    tokens.erase(tokens.begin());
    // This has to come before the assignment, which would silently overwrite the first of two
    // equal names.
    EXPECT_FALSE(out.contains(name)) << "directive twice: " << name;
    out[name] = tokens;
    header = end == std::string_view::npos ? std::string_view{} : header.substr(end + 2);
  }
  return out;
}

TEST(NonceDigits, ReadsEightBytesLittleEndianAsUnsignedDecimal) {
  struct Case {
    std::array<std::uint8_t, 8> bytes;
    std::string_view digits;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "0"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1"},
      {{0, 1, 0, 0, 0, 0, 0, 0}, "256"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "72057594037927936"},
      {{0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF}, "17279655951921914625"},
      {{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, "18446744073709551615"},
  };
  // Byte i counts 256 to the power i, so {0, 1, 0, ...} is 256 and a 1 in the last byte is 2^56.
  // The last two cases have the top bit set and would turn negative if read as signed.
  for (const auto& c : cases) EXPECT_EQ(nonce_digits(c.bytes), c.digits);
}

// script-src and style-src already have 'self' here, so additions must follow the stored sources
// without a second 'self'. default-src and img-src are there to come back unchanged.
constexpr std::string_view stored_policy =
    "default-src 'self' https://a.test; script-src 'self' 'unsafe-inline' https://a.test; "
    "style-src 'self' 'unsafe-inline' https://a.test; img-src 'self' data:";

struct PolicyCase {
  std::string_view name;
  std::string policy;
  // false locks nothing, true locks every directive, and a list locks just the names in it.
  LockedDirectives locked = false;
  std::string page;
  std::vector<PolicyHash> hashes;
  std::string expected_body;
  Directives expected;
};

TEST(ApplyContentPolicy, ExtendsOnlyWhatThePageNeeds) {
  // Both placeholders are written out instead of taken from the constants, so changing a constant
  // makes these cases fail.
  const std::string s = "__PELMORA_STYLE_NONCE__";
  const std::string j = "__PELMORA_SCRIPT_NONCE__";
  const PolicyHash script{PolicyHashKind::Script, "'sha256-script'"};
  const PolicyHash style{PolicyHashKind::Style, "'sha256-style'"};
  const Directives stored = parse_header(stored_policy);
  // Expected results are the stored directives with sources added at the end of one of them,
  // because the order of sources counts in the comparison.
  auto with = [&](std::string name, std::vector<std::string> extra) {
    Directives d = stored;
    d[name].insert(d[name].end(), extra.begin(), extra.end());
    return d;
  };
  const PolicyCase cases[] = {
      {"style nonce and script digest",
       std::string(stored_policy),
       false,
       "<style nonce=\"" + s + "\"></style><script>x</script>",
       {script},
       "<style nonce=\"11\"></style><script>x</script>",
       [&] {
         Directives d = with("script-src", {"'sha256-script'"});
         d["style-src"].push_back("'nonce-11'");
         return d;
       }()},
      {"nothing to add leaves script-src as stored",
       std::string(stored_policy),
       false,
       "<p>",
       {},
       "<p>",
       stored},
      {"three style elements get three nonces in page order",
       std::string(stored_policy),
       false,
       s + "|" + s + "|" + s,
       {},
       "11|22|33",
       with("style-src", {"'nonce-11'", "'nonce-22'", "'nonce-33'"})},
      {"script placeholders come first, even inside a script",
       std::string(stored_policy),
       false,
       s + "<script>" + j + "</script>",
       {script},
       "22<script>11</script>",
       [&] {
         // The style placeholder stands first in the page but gets 22: script placeholders are all
         // filled before any style placeholder, so the script draws 11.
         Directives d = with("script-src", {"'nonce-11'", "'sha256-script'"});
         d["style-src"].push_back("'nonce-22'");
         return d;
       }()},
      {"a missing directive is created with 'self' first",
       "script-src 'none'",
       false,
       s,
       {},
       "11",
       {{"script-src", {"'none'"}}, {"style-src", {"'self'", "'nonce-11'"}}}},
      {"no placeholder and no digest creates nothing",
       "script-src 'none'",
       false,
       "<p>",
       {},
       "<p>",
       {{"script-src", {"'none'"}}}},
      {"'self' is added once when missing",
       "style-src https://a.test",
       false,
       s,
       {style},
       "11",
       {{"style-src", {"https://a.test", "'self'", "'nonce-11'", "'sha256-style'"}}}},
      {"a locked style-src keeps its placeholder",
       std::string(stored_policy),
       std::vector<std::string>{"style-src"},
       s + j,
       {script, style},
       s + "11",
       with("script-src", {"'nonce-11'", "'sha256-script'"})},
      {"locked names compare exactly",
       std::string(stored_policy),
       std::vector<std::string>{"Style-Src", "style-src "},
       s,
       {},
       "11",
       with("style-src", {"'nonce-11'"})},
      {"everything locked",
       std::string(stored_policy),
       true,
       s + j,
       {script, style},
       s + j,
       stored},
      {"a repeated directive replaces the earlier one",
       "script-src https://old.test; img-src 'self'; script-src 'self' https://new.test",
       false,
       "",
       {script},
       "",
       {{"script-src", {"'self'", "https://new.test", "'sha256-script'"}},
        {"img-src", {"'self'"}}}},
      {"white space around parts is trimmed",
       "  img-src 'self' ;\tfont-src data:  ",
       false,
       "",
       {},
       "",
       {{"img-src", {"'self'"}}, {"font-src", {"data:"}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestTable files({{"/page.html", c.page}}, {{"/page.html", c.hashes}});
    SecuritySettings security;
    security.content_policy = c.policy;
    security.locked_directives = c.locked;
    // A new scripted source for each case starts again at 11. le_bytes(11) is the byte 11 followed
    // by seven zeros, which reads back as "11". After the third block the source repeats 33, so a
    // case with more than three placeholders would need more blocks.
    PolicyApplied applied =
        apply_content_policy(security, files.table(), "/page.html", c.page,
                             scripted_random({le_bytes(11), le_bytes(22), le_bytes(33)}));
    EXPECT_EQ(applied.body, c.expected_body);
    ASSERT_TRUE(applied.header.has_value());
    EXPECT_EQ(parse_header(*applied.header), c.expected);
  }
}

TEST(ApplyContentPolicy, SharedDigestsComeBeforeThePagesOwn) {
  TestTable files({{"/page.html", "<p>"}},
                  {{"/page.html", {{PolicyHashKind::Script, "'sha256-own'"}}}},
                  {{PolicyHashKind::Script, "'sha256-shared'"}});
  SecuritySettings security;
  security.content_policy = std::string("script-src 'self'");
  // The page has no placeholder, so no nonce enters the header and its text is fixed even without
  // a scripted source.
  PolicyApplied applied = apply_content_policy(security, files.table(), "/page.html", "<p>");
  EXPECT_EQ(applied.header, "script-src 'self' 'sha256-shared' 'sha256-own'");
}

TEST(ApplyContentPolicy, DecodesThePageAsUtf8ReplacingBadSequences) {
  // The stored file is empty while the page passed below is not, so the expected body can come
  // only from the argument.
  TestTable files({TestFile{"/page.html", ""}});
  SecuritySettings security;
  security.content_policy = std::string("img-src 'self'");
  PolicyApplied applied =
      apply_content_policy(security, files.table(), "/page.html", "ok \xFF\xFE ok \xE3\x81\x82");
  // FF and FE never occur in UTF-8, and each one becomes its own U+FFFD (EF BF BD) instead of one
  // for the pair. The valid three-byte character after them stays as it is.
  EXPECT_EQ(applied.body, "ok \xEF\xBF\xBD\xEF\xBF\xBD ok \xE3\x81\x82");
}

TEST(ApplyContentPolicy, WithoutAPolicyThereIsNoHeader) {
  TestTable files({TestFile{"/page.html", ""}});
  // Default settings hold no policy. The placeholder then stays in the body, since there is no
  // header that could name a nonce.
  PolicyApplied applied = apply_content_policy(SecuritySettings{}, files.table(), "/page.html",
                                               "__PELMORA_STYLE_NONCE__");
  EXPECT_EQ(applied.body, "__PELMORA_STYLE_NONCE__");
  EXPECT_FALSE(applied.header.has_value());
}

TEST(ApplyContentPolicy, EachResponseDrawsItsOwnNonces) {
  TestTable files({TestFile{"/page.html", ""}});
  SecuritySettings security;
  security.content_policy = std::string("style-src 'self'");
  const std::string page = "__PELMORA_STYLE_NONCE__";
  PolicyApplied first = apply_content_policy(security, files.table(), "/page.html", page);
  PolicyApplied second = apply_content_policy(security, files.table(), "/page.html", page);
  // The page is nothing but the placeholder, so each body is the nonce itself and can be put
  // straight into the expected header. Equal bodies would take two equal draws of eight bytes.
  EXPECT_NE(first.body, second.body);
  EXPECT_EQ(first.header, "style-src 'self' 'nonce-" + first.body + "'");
  EXPECT_EQ(second.header, "style-src 'self' 'nonce-" + second.body + "'");
}

}  // namespace
}  // namespace pelmora_desktop::app_context
