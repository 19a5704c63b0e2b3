#pragma once
// Writes the chosen files into one ZIP archive. Blocking: runs only as a job on the runtime's
// blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "src/upload/records.h"

namespace pelmora_desktop::upload {

// Without the large-file option no size or offset may reach 0xFFFFFFFF (readers take that value
// as "see the large-file record"), so an entry holds at most 0xFFFFFFFE bytes; and there are at
// most 65535 entries.
inline constexpr std::uint64_t kZip32Limit = 0xFFFFFFFFu;
inline constexpr std::uint64_t kMaxZipEntryBytes = kZip32Limit - 1;
inline constexpr std::size_t kMaxZipEntries = 65535;

// One top-level entry per source in order (Deflate 6, 1980-01-01 00:00:00, mode 0100644, UTF-8
// names, no ZIP64); a second entry of the same name is refused, and so is an archive that would
// need the large-file option (an entry too large is refused before anything is written, by the
// sources' sizes, and again at its turn by the size of what is opened). Yields the
// archive path; the first failure ends the writing and leaves what was written, closed (the
// caller removes it).
std::expected<std::filesystem::path, UploadError> write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources);

namespace detail {
// As above, with no entry and no central directory starting at `offset_limit` or beyond; tests
// shorten it, the program keeps kZip32Limit.
std::expected<std::filesystem::path, UploadError> write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources,
    std::uint64_t offset_limit);
}  // namespace detail

// The entry name of a source: its final component as UTF-8, "file" when it has none, with every
// backslash made "_".
std::string zip_entry_name(const std::filesystem::path& source);

}  // namespace pelmora_desktop::upload
