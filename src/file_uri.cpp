/*
 * Turns a "file:" URI into a path in one pass from left to right: the scheme, an optional host,
 * then the path with its percent escapes decoded, giving up with nullopt at the first part that
 * does not fit.
 */
#include "src/file_uri.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include "src/base/text/hex.h"

namespace pelmora_desktop {
namespace {

// The casts matter: std::tolower is undefined for a negative char other than EOF, which a byte
// above 0x7F can be.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size() || !equals_ignoring_ascii_case(uri.substr(0, 5), scheme)) {
    return std::nullopt;
  }
  std::string_view rest = uri.substr(scheme.size());
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !equals_ignoring_ascii_case(host, "localhost")) return std::nullopt;
    rest.remove_prefix(slash);
  }
  // Tested before decoding, so a bare "?" refuses the URI while "%3F" still puts one in the name.
  if (!rest.starts_with('/') || rest.find_first_of("?#") != std::string_view::npos) {
    return std::nullopt;
  }
  std::string bytes;
  bytes.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char byte = rest[i];
    if (byte == '%') {
      if (rest.size() - i < 3) return std::nullopt;
      const int high = base::hex_digit(rest[i + 1]);
      const int low = base::hex_digit(rest[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      // "%C3" gives 12 * 16 + 3 = 195, one raw byte.
      byte = static_cast<char>(high * 16 + low);
      // An escaped "/" would join two names into one path (GLib refuses it too).
      if (byte == '/') return std::nullopt;
      i += 2;
    }
    // No file name holds one, escaped or not; the C calls that open the path would stop there.
    if (byte == '\0') return std::nullopt;
    bytes.push_back(byte);
  }
  return std::filesystem::path(std::move(bytes));
}

}  // namespace pelmora_desktop
