#pragma once
// The one URL parser: reads an absolute URL the way the web view reads its address, splits it into
// its parts and writes it back. Every check that decides on a URL's host or origin goes through
// it. Plain functions and values: any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora_desktop::base {

struct Url {
  std::string scheme;                 // lower case, without ":"
  std::string userinfo;               // without "@"; empty when there is none
  std::optional<std::string> host;    // absent when the URL has no authority
  std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
  std::string path;
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"

  std::string serialize() const;

  // "scheme://host[:port]" with the host lower-cased, as the web view compares origins; none when
  // the origin is opaque and equals no other: no host or an empty one (about:, data:), or file:.
  std::optional<std::string> origin() const;

  bool operator==(const Url&) const = default;
};

// Why a text is no absolute URL; `message` is a short English text.
struct UrlError {
  enum class Code {
    NoScheme,  // relative: no scheme before the first ":"
    Scheme,    // a scheme with a character no scheme has
    Host,      // an invalid, empty or malformed IPv6 host
    Port,      // not a number from 0 to 65535
  };
  Code code;
  std::string message;

  bool operator==(const UrlError&) const = default;
};

// Parses an absolute URL the way a browser reads its address: surrounding blanks and controls
// are dropped, tabs and line breaks removed, and for the web schemes "\" counts as "/", the host
// is lower-cased and the default port is dropped; a file: URL always has a host, empty unless
// two slashes open one ("file:///a").
std::expected<Url, UrlError> parse_url(std::string_view text);

// The scheme that `text` begins with, lower-cased, read as parse_url reads it but from the text
// as it stands (nothing dropped or removed first).
std::expected<std::string, UrlError> parse_url_scheme(std::string_view text);

// The scheme that parse_url reads in `text` (blanks and controls around it dropped, tabs and line
// breaks removed), also when it refuses what follows: for a check that must not miss a scheme.
std::expected<std::string, UrlError> scheme_as_parsed(std::string_view text);

}  // namespace pelmora_desktop::base
