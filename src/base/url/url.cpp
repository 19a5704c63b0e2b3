#include "src/base/url/url.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <iterator>
#include <utility>

// Written here rather than taken from a library: the checks compare hosts the way the web view
// reads its own address, and the URL parsers packaged for the system differ from it on "\" and on
// host case.

namespace pelmora_desktop::base {
namespace {

struct SchemeInfo {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};

constexpr std::array<SchemeInfo, 6> kWebSchemes = {{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", std::nullopt},
}};

const SchemeInfo* web_scheme(std::string_view scheme) {
  for (const auto& info : kWebSchemes) {
    if (info.name == scheme) return &info;
  }
  return nullptr;
}

bool is_alpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
char to_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string clean_input(std::string_view text) {
  auto is_blank_or_control = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_blank_or_control(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank_or_control(text.back())) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') out.push_back(c);
  }
  return out;
}

// The forbidden host code points refuse every host. A C0 control the URL standard would
// percent-encode in an opaque host is refused too: written back raw it could end the text and be
// dropped as a surrounding control at the next reading ("q://\x01:" would read back as "q://").
// Web hosts, as domains, also refuse DEL and "%".
bool is_forbidden_host_char(char c, bool web) {
  constexpr std::string_view kForbidden = std::string_view("\0\t\n\r #/:<>?@[\\]^|", 18);
  if (kForbidden.find(c) != std::string_view::npos) return true;
  const auto b = static_cast<unsigned char>(c);
  if (b < 0x20) return true;
  return web && (b == 0x7F || c == '%');
}

std::expected<std::string, UrlError> parse_host(std::string_view host, bool web) {
  if (!host.empty() && host.front() == '[') {
    if (host.size() < 3 || host.back() != ']')
      return std::unexpected(UrlError{UrlError::Code::Host, "invalid IPv6 address"});
    const auto inner = host.substr(1, host.size() - 2);
    const bool ok = std::all_of(inner.begin(), inner.end(), [](char c) {
      return is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'f') || c == ':' || c == '.';
    });
    if (!ok) return std::unexpected(UrlError{UrlError::Code::Host, "invalid IPv6 address"});
  } else {
    for (char c : host) {
      if (is_forbidden_host_char(c, web))
        return std::unexpected(UrlError{UrlError::Code::Host, "invalid host"});
    }
  }
  std::string out(host);
  if (web) std::transform(out.begin(), out.end(), out.begin(), to_lower);
  return out;
}

}  // namespace

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host) {
    out += "//";
    if (!userinfo.empty()) out += userinfo + "@";
    out += *host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<std::string> Url::origin() const {
  if (!host || host->empty() || scheme == "file") return std::nullopt;
  std::string out = scheme + "://";
  std::transform(host->begin(), host->end(), std::back_inserter(out), to_lower);
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::expected<std::string, UrlError> parse_url_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(text.front())) {
    return std::unexpected(UrlError{UrlError::Code::NoScheme, "relative URL without a base"});
  }
  std::string scheme;
  for (char c : text.substr(0, colon)) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') {
      return std::unexpected(UrlError{UrlError::Code::Scheme, "invalid scheme"});
    }
    scheme.push_back(to_lower(c));
  }
  return scheme;
}

std::expected<std::string, UrlError> scheme_as_parsed(std::string_view text) {
  return parse_url_scheme(clean_input(text));
}

std::expected<Url, UrlError> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  std::string_view rest(input);

  auto scheme = parse_url_scheme(rest);
  if (!scheme) return std::unexpected(std::move(scheme.error()));
  Url url;
  url.scheme = std::move(*scheme);
  rest.remove_prefix(url.scheme.size() + 1);

  const SchemeInfo* web = web_scheme(url.scheme);
  auto is_slash = [web](char c) { return c == '/' || (web != nullptr && c == '\\'); };

  const bool file = url.scheme == "file";
  bool has_authority = false;
  if (file) {
    // A file URL always has a host, mostly empty ("file:///a"): only two slashes open one.
    if (rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1])) {
      rest.remove_prefix(2);
      has_authority = true;
    } else {
      url.host = "";
    }
  } else if (web != nullptr) {
    // A browser reads any run of slashes after a web scheme as the start of the authority.
    while (!rest.empty() && is_slash(rest.front())) rest.remove_prefix(1);
    has_authority = true;
  } else if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    has_authority = true;
  }

  if (has_authority) {
    std::size_t end = 0;
    while (end < rest.size() && !is_slash(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
    std::string_view authority = rest.substr(0, end);
    rest.remove_prefix(end);

    // A file URL's authority is its host alone: an "@" or a port there is an invalid host.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos && !file) {
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    const auto close = authority.starts_with('[') ? authority.find(']') : std::string_view::npos;
    const auto port_colon = authority.find(':', close == std::string_view::npos ? 0 : close);
    if (port_colon != std::string_view::npos && !file) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    auto parsed_host = parse_host(host, web != nullptr);
    if (!parsed_host) return std::unexpected(parsed_host.error());
    if (parsed_host->empty() && web != nullptr && !file)
      return std::unexpected(UrlError{UrlError::Code::Host, "empty host"});
    if (file && *parsed_host == "localhost") parsed_host->clear();
    url.host = std::move(*parsed_host);

    if (!port.empty()) {
      unsigned value = 0;
      const auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
      if (ec != std::errc{} || ptr != port.data() + port.size() || value > 65535) {
        return std::unexpected(UrlError{UrlError::Code::Port, "invalid port number"});
      }
      if (web == nullptr || web->default_port != value) {
        url.port = static_cast<std::uint16_t>(value);
      }
    }
  }

  const auto path_end = rest.find_first_of("?#");
  url.path = std::string(rest.substr(0, path_end));
  rest.remove_prefix(path_end == std::string_view::npos ? rest.size() : path_end);
  if (web != nullptr) {
    std::replace(url.path.begin(), url.path.end(), '\\', '/');
    if (!url.path.starts_with('/')) url.path.insert(0, "/");
  }

  if (rest.starts_with('?')) {
    const auto hash = rest.find('#');
    url.query = std::string(rest.substr(1, hash == std::string_view::npos ? rest.npos : hash - 1));
    rest.remove_prefix(hash == std::string_view::npos ? rest.size() : hash);
  }
  if (rest.starts_with('#')) url.fragment = std::string(rest.substr(1));
  return url;
}

}  // namespace pelmora_desktop::base
