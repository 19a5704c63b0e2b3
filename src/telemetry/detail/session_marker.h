#pragma once
// The session marker file on Linux. Small blocking file operations, meant for the main thread at
// start and exit. A marker may be any kind of entry (a directory too); deleting uses unlink(),
// which never removes a directory, so a directory marker survives as it must.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora_desktop::telemetry::detail {

inline constexpr std::string_view session_marker_name = "faro_session_running";

// Something is at `path` (an lstat that succeeds; an error counts as nothing).
bool marker_present(const std::filesystem::path& path);

// The whole content when it can be read and is UTF-8, else "".
std::string read_marker(const std::filesystem::path& path);

// Deletes what is at `path`, ignoring every failure.
void discard_marker(const std::filesystem::path& path);

// Creates or replaces the file with exactly `session_id`; the system's description on failure.
std::expected<void, std::string> write_marker(const std::filesystem::path& path,
                                              std::string_view session_id);

// Deletes the marker. Nothing there (ENOENT, ENOTDIR) is no failure; any other gives the
// system's description.
std::expected<void, std::string> remove_marker(const std::filesystem::path& path);

}  // namespace pelmora_desktop::telemetry::detail
