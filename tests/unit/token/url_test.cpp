/*
 * Feeds a table of URL strings to parse_url and checks both outcomes: accepted input must give the
 * expected parts and the expected text from serialize, refused input the expected error text. The
 * table is expanded into one named test per row, and the rows share no state, so they can run in
 * any order or alone.
 */
#include "src/token/url.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::token {
namespace {

struct ParseCase {
  const char* name;
  std::string_view input;
  std::expected<Url, std::string> expected;
  // Left empty in rows that expect an error, where the test returns before reading it.
  std::string serialized;  // when parsed
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

Url url(std::string scheme, std::string userinfo, std::optional<std::string> host,
        std::optional<std::uint16_t> port, std::string path,
        std::optional<std::string> query = std::nullopt,
        std::optional<std::string> fragment = std::nullopt) {
  return Url{std::move(scheme), std::move(userinfo), std::move(host),    port,
             std::move(path),   std::move(query),    std::move(fragment)};
}

class ParseUrl : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrl, SplitsAndWritesBack) {
  const ParseCase& c = GetParam();
  const auto parsed = parse_url(c.input);
  // Must be an ASSERT: the lines below read the value or the error of both sides, which is only
  // valid when both hold the same kind.
  ASSERT_EQ(parsed.has_value(), c.expected.has_value())
      << (parsed ? parsed->serialize() : parsed.error());
  if (!parsed) {
    EXPECT_EQ(parsed.error(), c.expected.error());
    return;
  }
  EXPECT_EQ(*parsed, *c.expected);
  EXPECT_EQ(parsed->serialize(), c.serialized);
}

// The backslash row pins where the host ends: "\" counts as "/", so the host is evil.test and
// "/@pelmora.app/" is path, not userinfo followed by a host. Port 65536 is one above the 16-bit
// maximum.
const ParseCase kParseCases[] = {
    {"web_scheme_is_normalised", "HTTPS://Pelmora.APP:443/a/b?q=1#top",
     url("https", "", "pelmora.app", std::nullopt, "/a/b", "q=1", "top"),
     "https://pelmora.app/a/b?q=1#top"},
    {"bare_origin_gets_root_path", "https://pelmora.app", url("https", "", "pelmora.app", {}, "/"),
     "https://pelmora.app/"},
    {"userinfo_and_other_port_stay", "https://u:p@h.test:8443/x",
     url("https", "u:p", "h.test", 8443, "/x"), "https://u:p@h.test:8443/x"},
    {"backslash_ends_the_authority", "https://evil.test\\@pelmora.app/",
     url("https", "", "evil.test", {}, "/@pelmora.app/"), "https://evil.test/@pelmora.app/"},
    {"blanks_and_line_breaks_dropped", " \thttps://h.te\nst/p\r\n ",
     url("https", "", "h.test", {}, "/p"), "https://h.test/p"},
    {"extra_slashes_after_web_scheme", "https:///h.test", url("https", "", "h.test", {}, "/"),
     "https://h.test/"},
    {"empty_port_is_none", "https://h.test:/", url("https", "", "h.test", {}, "/"),
     "https://h.test/"},
    {"ipv6_host_with_port", "https://[::1]:8080/", url("https", "", "[::1]", 8080, "/"),
     "https://[::1]:8080/"},
    {"empty_query_and_fragment_kept", "https://h.test/?#",
     url("https", "", "h.test", {}, "/", "", ""), "https://h.test/?#"},
    {"custom_scheme_keeps_host_case", "pelmora-app://LocalHost/index.html",
     url("pelmora-app", "", "LocalHost", {}, "/index.html"), "pelmora-app://LocalHost/index.html"},
    {"opaque_url_has_no_host", "about:blank", url("about", "", std::nullopt, {}, "blank"),
     "about:blank"},
    {"relative_reference", "/drive", std::unexpected("relative URL without a base"), ""},
    {"empty_input", "", std::unexpected("relative URL without a base"), ""},
    {"bad_scheme_character", "ht_tp://h.test/", std::unexpected("invalid scheme"), ""},
    {"empty_host", "https://", std::unexpected("empty host"), ""},
    {"empty_host_before_port", "https://:443/", std::unexpected("empty host"), ""},
    {"port_out_of_range", "https://h.test:65536/", std::unexpected("invalid port number"), ""},
    {"port_not_a_number", "https://h.test:8x/", std::unexpected("invalid port number"), ""},
    {"signed_port", "https://h.test:+8/", std::unexpected("invalid port number"), ""},
    {"space_in_host", "https://a b.test/", std::unexpected("invalid host"), ""},
    {"percent_in_host", "https://pelmora%2eapp/", std::unexpected("invalid host"), ""},
    {"unclosed_ipv6", "https://[::1/", std::unexpected("invalid IPv6 address"), ""},
};

// Row names become test names, so they must be unique and use only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ParseUrl, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora_desktop::token
