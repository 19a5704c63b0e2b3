#include "src/base/url/file_uri.h"

#include <algorithm>
#include <string>
#include <utility>

#include "src/base/url/percent_decoding.h"

namespace pelmora_desktop::base {
namespace {

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace

std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri) {
  constexpr std::string_view scheme = "file:";
  if (uri.size() < scheme.size() ||
      !equals_ignoring_ascii_case(uri.substr(0, scheme.size()), scheme)) {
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
  if (!rest.starts_with('/') || rest.find_first_of("?#") != std::string_view::npos ||
      !has_only_whole_escapes(rest)) {
    return std::nullopt;
  }
  std::string bytes = percent_decode(rest);
  // An escaped "/" would join two names into one path. A NUL, escaped or not, is in no file name;
  // the C calls that open the path would stop there.
  if (std::ranges::count(bytes, '/') != std::ranges::count(rest, '/') ||
      bytes.find('\0') != std::string::npos) {
    return std::nullopt;
  }
  return std::filesystem::path(std::move(bytes));
}

}  // namespace pelmora_desktop::base
