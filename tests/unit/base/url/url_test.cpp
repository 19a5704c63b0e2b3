// The one URL parser, read the way the web view reads an address: the cases that the token
// bridge's host check and the page bridge's origin check rely on.
#include "src/base/url/url.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::base {
namespace {

// The name serves as the test's name and as its printed form. The input views a string literal,
// which outlives the tests.
struct ParseCase {
  const char* name;
  std::string_view input;
  std::expected<Url, UrlError> expected;
  // Left empty in the rows that expect an error, where the test returns before it reads this.
  std::string serialized;  // when parsed
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ParseCase. Without it a failing case would not be printed by its name.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

// Returns std::unexpected and not a whole std::expected, so that the same helper fits the tables
// that expect a Url and those that expect a scheme string.
std::unexpected<UrlError> refused(UrlError::Code code, std::string message) {
  return std::unexpected(UrlError{code, std::move(message)});
}

Url url(std::string scheme, std::string userinfo, std::optional<std::string> host,
        std::optional<std::uint16_t> port, std::string path,
        std::optional<std::string> query = std::nullopt,
        std::optional<std::string> fragment = std::nullopt) {
  // The values are matched to the members of Url by position. Several have the same type, so a
  // changed order could still compile and put a part in the wrong place.
  return Url{std::move(scheme), std::move(userinfo), std::move(host),    port,
             std::move(path),   std::move(query),    std::move(fragment)};
}

class ParseUrl : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseUrl, SplitsAndWritesBack) {
  const ParseCase& c = GetParam();
  const auto parsed = parse_url(c.input);
  // This has to stop the test on a mismatch: the lines below read the error or the value from both
  // sides, and reading the one that isn't held is undefined. The message shows what the parser did
  // return.
  ASSERT_EQ(parsed.has_value(), c.expected.has_value())
      << (parsed ? parsed->serialize() : parsed.error().message);
  if (!parsed) {
    EXPECT_EQ(parsed.error().code, c.expected.error().code);
    EXPECT_EQ(parsed.error().message, c.expected.error().message);
    return;
  }
  EXPECT_EQ(*parsed, *c.expected);
  EXPECT_EQ(parsed->serialize(), c.serialized);
  // What is written back reads back the same.
  EXPECT_EQ(parse_url(c.serialized), parsed);
}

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
    {"backslashes_count_as_slashes", "https:\\\\pelmora.app\\a\\b",
     url("https", "", "pelmora.app", {}, "/a/b"), "https://pelmora.app/a/b"},
    {"backslash_is_no_slash_in_other_schemes", "pelmora-app://localhost\\x/",
     refused(UrlError::Code::Host, "invalid host"), ""},
    {"userinfo_is_not_the_host", "https://pelmora.app@evil.test/",
     url("https", "pelmora.app", "evil.test", {}, "/"), "https://pelmora.app@evil.test/"},
    {"last_at_ends_the_userinfo", "https://a@b@evil.test/",
     url("https", "a@b", "evil.test", {}, "/"), "https://a@b@evil.test/"},
    {"upper_case_host_is_lowered", "https://PELMORA.App/Path",
     url("https", "", "pelmora.app", {}, "/Path"), "https://pelmora.app/Path"},
    {"default_port_of_http_dropped", "http://h.test:80/", url("http", "", "h.test", {}, "/"),
     "http://h.test/"},
    {"leading_zeros_in_port", "https://h.test:0443/", url("https", "", "h.test", {}, "/"),
     "https://h.test/"},
    {"https_port_on_http_stays", "http://h.test:443/", url("http", "", "h.test", 443, "/"),
     "http://h.test:443/"},
    {"file_with_empty_host", "file:///etc/passwd", url("file", "", "", {}, "/etc/passwd"),
     "file:///etc/passwd"},
    {"file_with_host", "FILE://Server/share", url("file", "", "server", {}, "/share"),
     "file://server/share"},
    {"file_localhost_is_no_host", "file://localhost/etc", url("file", "", "", {}, "/etc"),
     "file:///etc"},
    {"file_with_one_slash", "file:/etc/passwd", url("file", "", "", {}, "/etc/passwd"),
     "file:///etc/passwd"},
    {"file_with_backslashes", "file:\\\\\\etc", url("file", "", "", {}, "/etc"), "file:///etc"},
    {"file_with_userinfo", "file://u@h/", refused(UrlError::Code::Host, "invalid host"), ""},
    {"file_with_port", "file://h:21/", refused(UrlError::Code::Host, "invalid host"), ""},
    {"web_scheme_without_slashes", "https:pelmora.app/x", url("https", "", "pelmora.app", {}, "/x"),
     "https://pelmora.app/x"},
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
    {"relative_reference", "/drive",
     refused(UrlError::Code::NoScheme, "relative URL without a base"), ""},
    {"empty_input", "", refused(UrlError::Code::NoScheme, "relative URL without a base"), ""},
    {"bad_scheme_character", "ht_tp://h.test/", refused(UrlError::Code::Scheme, "invalid scheme"),
     ""},
    {"empty_host", "https://", refused(UrlError::Code::Host, "empty host"), ""},
    {"empty_host_before_port", "https://:443/", refused(UrlError::Code::Host, "empty host"), ""},
    {"port_out_of_range", "https://h.test:65536/",
     refused(UrlError::Code::Port, "invalid port number"), ""},
    {"port_not_a_number", "https://h.test:8x/",
     refused(UrlError::Code::Port, "invalid port number"), ""},
    {"signed_port", "https://h.test:+8/", refused(UrlError::Code::Port, "invalid port number"), ""},
    {"space_in_host", "https://a b.test/", refused(UrlError::Code::Host, "invalid host"), ""},
    {"percent_in_host", "https://pelmora%2eapp/", refused(UrlError::Code::Host, "invalid host"),
     ""},
    {"unclosed_ipv6", "https://[::1/", refused(UrlError::Code::Host, "invalid IPv6 address"), ""},
    {"control_ending_an_opaque_host", "q://\x01:", refused(UrlError::Code::Host, "invalid host"),
     ""},
    {"control_inside_an_opaque_host", "pelmora-app://local\x1fhost/",
     refused(UrlError::Code::Host, "invalid host"), ""},
    {"opaque_host_keeps_other_bytes", "q://a%7F\x7f\xc3\xa9:7/p",
     url("q", "", "a%7F\x7f\xc3\xa9", 7, "/p"), "q://a%7F\x7f\xc3\xa9:7/p"},
};

// GoogleTest accepts only unique names made of letters, digits and underscores here, so a new
// row's name must keep to that.
INSTANTIATE_TEST_SUITE_P(Cases, ParseUrl, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing is dropped before reading, so a leading blank means there is no scheme. The two errors
// differ: a text that doesn't start with a letter, or has no colon, gives NoScheme, while "ht_tp:"
// starts well and then meets a character that a scheme can't hold, which gives Scheme.
TEST(ParseUrlScheme, ReadsTheTextAsItStands) {
  struct Case {
    std::string_view text;
    std::expected<std::string, UrlError> scheme;
  } cases[] = {
      {"HTTPS://h.test/", "https"},
      {"pelmora+x.y-z:open", "pelmora+x.y-z"},
      {"mailto:", "mailto"},
      {" https://h.test/", refused(UrlError::Code::NoScheme, "relative URL without a base")},
      {"1http://h.test/", refused(UrlError::Code::NoScheme, "relative URL without a base")},
      {":x", refused(UrlError::Code::NoScheme, "relative URL without a base")},
      {"no-colon", refused(UrlError::Code::NoScheme, "relative URL without a base")},
      {"ht_tp://h.test/", refused(UrlError::Code::Scheme, "invalid scheme")},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_url_scheme(c.text), c.scheme) << c.text;
}

// What parse_url drops or removes first is dropped or removed here too; a host or a port it
// refuses does not hide the scheme.
TEST(SchemeAsParsed, ReadsTheSchemeAsParseUrlDoes) {
  // The first row is the one that parse_url_scheme refuses above. A tab inside the scheme is
  // dropped, so "fi\tle" reads as "file", but a blank there stays and makes the scheme invalid.
  // Port 99999 is over 65535, yet the scheme is still given.
  struct Case {
    std::string_view text;
    std::expected<std::string, UrlError> scheme;
  } cases[] = {
      {" https://h.test/", "https"},
      {"\nFILE:///etc/passwd", "file"},
      {"fi\tle:///etc/passwd", "file"},
      {"file://a%2eb/etc/passwd", "file"},
      {"https://h.test:99999/", "https"},
      {"fi le:///etc/passwd", refused(UrlError::Code::Scheme, "invalid scheme")},
      {"\t/etc/passwd", refused(UrlError::Code::NoScheme, "relative URL without a base")},
  };
  for (const auto& c : cases) EXPECT_EQ(scheme_as_parsed(c.text), c.scheme) << c.text;
}

TEST(UrlOrigin, SchemeHostAndPortOrOpaque) {
  struct Case {
    const char* url;
    std::optional<std::string> origin;
  };
  const Case cases[] = {
      {"pelmora-app://localhost/index.html", "pelmora-app://localhost"},
      {"PELMORA-APP://LocalHost/x#frag", "pelmora-app://localhost"},
      {"https://pelmora.test:443/files?x=1", "https://pelmora.test"},
      {"https://pelmora.test:8443/", "https://pelmora.test:8443"},
      {"http://user:pw@127.0.0.2:80/", "http://127.0.0.2"},
      {"http://[::1]:8080/a", "http://[::1]:8080"},
      // The web view reads the host before the backslash, not the one after the "@".
      {"https://evil.test\\@pelmora.test/", "https://evil.test"},
      {"about:blank", std::nullopt},
      {"data:text/html,<p>", std::nullopt},
      {"", std::nullopt},
      {"pelmora-app:///index.html", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"file://server/share", std::nullopt},
      {"https://h.test:99999/", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_url(c.url);
    // A URL that doesn't parse and one that parses without an origin both end as std::nullopt
    // here. The row with port 99999 and the empty one pass because parsing fails, "about:blank"
    // because origin() itself gives none.
    EXPECT_EQ(parsed ? parsed->origin() : std::nullopt, c.origin) << c.url;
  }
}

}  // namespace
}  // namespace pelmora_desktop::base
