#pragma once
// The session marker file on Linux. Small blocking file operations, meant for the main thread at
// start and exit. Only a regular file is a marker: anything else in its place (a directory, a
// link, a FIFO) is someone else's and is neither read, written nor removed.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace pelmora_desktop::telemetry::detail {

inline constexpr std::string_view session_marker_name = "faro_session_running";

enum class MarkerKind { Nothing, RegularFile, Other };

// What is at `path`, links not followed; an error while asking counts as nothing.
MarkerKind marker_kind(const std::filesystem::path& path);

// A marker is 36 bytes; anything longer is no marker of ours.
inline constexpr std::size_t max_marker_bytes = 64 * 1024;

// The whole content of a regular file of at most max_marker_bytes that is UTF-8, else "". A link
// is not followed and a FIFO is not waited on.
std::string read_marker(const std::filesystem::path& path);

// Deletes the marker file at `path`, which the caller has just seen to be a regular file, ignoring
// every failure.
void discard_marker(const std::filesystem::path& path);

// Creates or replaces the file with exactly `session_id`; the system's description on failure.
// A link or FIFO put there meanwhile is a failure, never written through.
std::expected<void, std::string> write_marker(const std::filesystem::path& path,
                                              std::string_view session_id);

// Deletes the marker. Nothing there (ENOENT, ENOTDIR) is no failure; anything there but a regular
// file is left and is one, as is any other failure, with the system's description.
std::expected<void, std::string> remove_marker(const std::filesystem::path& path);

}  // namespace pelmora_desktop::telemetry::detail
