/*
 * Reduces a path to the name shown for a file by trimming its bytes first and converting to UTF-8
 * last, so separators are found in the raw path.
 */
#include "src/upload/file_names.h"

#include "src/base/text/utf8.h"

namespace pelmora_desktop::upload {

// Returns a view into `path`, so the caller's bytes must outlive it. For "a/b/." the loop drops
// the dot, then the slash, leaving "a/b" and the result "b".
std::optional<std::string_view> final_component(std::string_view path) {
  std::string_view s = path;
  // Trailing separators and "." components do not count, as in "a/b/" or "a/b/.".
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s.size() >= 2 && s.ends_with("/.")) {
      s.remove_suffix(1);
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> path_final_component(const std::filesystem::path& path) {
  const auto last = final_component(path.native());
  if (!last) return std::nullopt;
  return base::utf8_lossy(*last);
}

std::string path_display_name(const std::filesystem::path& path) {
  return path_final_component(path).value_or(path_text(path));
}

std::string path_text(const std::filesystem::path& path) {
  return base::utf8_lossy(path.native());
}

}  // namespace pelmora_desktop::upload
