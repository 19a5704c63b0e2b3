#pragma once
// Writes the chosen files into one ZIP archive. Blocking: runs only as a job on the runtime's
// blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "src/upload/records.h"

namespace pelmora_desktop::upload {

// Without the large-file option an entry must stay below 4 GiB.
inline constexpr std::uint64_t kMaxZipEntryBytes = 0xFFFFFFFFu;

// One top-level entry per source in order (Deflate 6, 1980-01-01 00:00:00, mode 0100644, UTF-8
// names, no ZIP64); a second entry of the same name is refused. Yields the archive path; the first
// failure ends the writing and leaves what was written, closed.
std::expected<std::filesystem::path, UploadError> write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources);

// The entry name of a source: its final component as UTF-8, "file" when it has none.
std::string zip_entry_name(const std::filesystem::path& source);

}  // namespace pelmora_desktop::upload
