#pragma once
// The names that chosen files go by: the final component of a path and the text of a path, as
// UTF-8 (paths on Linux are bytes). Pure functions: any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pelmora_desktop::upload {

// The final component's bytes: trailing separators and "." components do not count ("a/b/" and
// "a/b/." give "b"); nothing for a root, ".", a path ending in "..", or "".
std::optional<std::string_view> final_component(std::string_view path);

// The final component as UTF-8 (ill-formed bytes replaced), or nothing as above.
std::optional<std::string> path_final_component(const std::filesystem::path& path);

// The final component as UTF-8 (ill-formed bytes replaced); the whole path when it has none
// (a root, or a path ending in "..").
std::string path_display_name(const std::filesystem::path& path);

// The whole path as UTF-8 text, ill-formed bytes replaced, for messages.
std::string path_text(const std::filesystem::path& path);

}  // namespace pelmora_desktop::upload
