#pragma once
// The local path a "file:" URI names: the one reader of the URIs that the file picker, a drop of
// files and the web view's download destinations give. Pure function: any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelmora_desktop::base {

// No host or "localhost" (another host's file is not the local file of that path), an absolute
// path, no query or fragment, and percent escapes that stand for the name's bytes (which need not
// be UTF-8). Nothing for any other URI, nor for a NUL or an escaped "/" in the path, which no file
// name holds. The text is read as it stands: nothing around or inside it is dropped.
std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri);

}  // namespace pelmora_desktop::base
