/*
 * Reduces a URL to a comparable origin string by scanning its text, and compares two such strings.
 * The scheme is split off first because it decides which port is the default; the authority is
 * then stripped of user information and that port.
 */
#include "src/host/page_origin.h"

namespace pelmora_desktop::host {
namespace {

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<std::string> url_origin(std::string_view url) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const std::string scheme = lower(url.substr(0, colon));
  for (char c : scheme) {
    const bool ok =
        (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!ok) return std::nullopt;
  }
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // The last '@' counts, so "a@b@host" yields "host".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string host_port = lower(authority);
  // The port follows the last colon outside an IPv6 literal's brackets.
  const auto bracket = host_port.rfind(']');
  const auto port_colon = host_port.rfind(':');
  // In "[::1]" the last colon lies before the bracket, so there is no port; in "[::1]:443" it lies
  // after, and https drops ":443".
  if (port_colon != std::string::npos && (bracket == std::string::npos || port_colon > bracket)) {
    const std::string port = host_port.substr(port_colon + 1);
    if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443") ||
        port.empty()) {
      host_port.erase(port_colon);
    }
  }
  if (host_port.empty()) return std::nullopt;
  return scheme + "://" + host_port;
}

bool stamp_matches_page(std::string_view stamp_url, std::string_view page_url) {
  auto stamp = url_origin(stamp_url);
  auto page = url_origin(page_url);
  // Both must hold a value: two empty optionals would compare equal and let two opaque origins
  // match.
  return stamp && page && *stamp == *page;
}

}  // namespace pelmora_desktop::host
