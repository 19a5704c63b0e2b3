#pragma once
// The local path a file picker's "file:" URI names. Pure function: any thread.

#include <filesystem>
#include <optional>
#include <string_view>

namespace pelmora_desktop {

// No host or "localhost", an absolute path whose percent escapes stand for the name's bytes
// (which need not be UTF-8). Nothing for any other URI, nor for a NUL or an escaped "/" in the
// path, which no file name holds.
std::optional<std::filesystem::path> local_path_from_file_uri(std::string_view uri);

}  // namespace pelmora_desktop
