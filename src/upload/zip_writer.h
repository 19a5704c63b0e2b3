#pragma once
// Writes the chosen files into one ZIP archive. Blocking: runs only as a job on the runtime's
// blocking pool, and compresses on threads of its own that end before it returns.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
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
// sources' sizes, and again at its turn by the size of what is opened). The archive is the same
// whatever the number of threads. A source whose size, modification or status-change time differs
// once it is read from what its open saw fails with "the file changed while it was read". Yields
// the archive path; the first failure ends the writing and leaves what was written, closed (the
// caller removes it).
std::expected<std::filesystem::path, UploadError> write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources);

namespace detail {
struct ZipWriteOptions {
  // No entry and no central directory may start at this offset or beyond; tests shorten it.
  std::uint64_t offset_limit = kZip32Limit;
  // Threads that compress; empty: one per core this process may use, none on a single core.
  std::optional<unsigned> deflate_threads = std::nullopt;
};

std::expected<std::filesystem::path, UploadError> write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources,
    ZipWriteOptions options);
}  // namespace detail

// The entry name of a source: its final component as UTF-8, "file" when it has none, with every
// backslash made "_".
std::string zip_entry_name(const std::filesystem::path& source);

}  // namespace pelmora_desktop::upload
