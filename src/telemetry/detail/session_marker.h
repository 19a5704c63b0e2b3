#pragma once
// The session marker file on Linux. Small blocking file operations, meant for the main thread at
// start and exit. A marker may be any kind of entry (a directory too); deleting uses unlink(),
// which never removes a directory, so a directory marker survives as it must.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora_desktop::telemetry::detail {

inline constexpr std::string_view session_marker_name = "faro_session_running";

// Something is at `path` (an lstat that succeeds; an error counts as nothing).
bool marker_present(const std::filesystem::path& path);

// A marker is 36 bytes; anything longer is no marker of ours.
inline constexpr std::size_t max_marker_bytes = 64 * 1024;

// The whole content of a regular file of at most max_marker_bytes that is UTF-8, else "". A link
// is not followed and a FIFO is not waited on.
std::string read_marker(const std::filesystem::path& path);

// Deletes what is at `path`, ignoring every failure.
void discard_marker(const std::filesystem::path& path);

// Creates or replaces the file with exactly `session_id`; the system's description on failure.
// A link or FIFO still there (it could not be discarded) is a failure, never written through.
std::expected<void, std::string> write_marker(const std::filesystem::path& path,
                                              std::string_view session_id);

// Deletes the marker. Nothing there (ENOENT, ENOTDIR) is no failure; any other gives the
// system's description.
std::expected<void, std::string> remove_marker(const std::filesystem::path& path);

}  // namespace pelmora_desktop::telemetry::detail
