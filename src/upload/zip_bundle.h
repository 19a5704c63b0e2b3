#pragma once
// The ZIP branch of an upload run: several chosen files uploaded as one archive. Runs inside the
// coordinator's task on a runtime worker; folder work and the writing go to the blocking pool.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/runtime/runtime.h"
#include "src/upload/coordinator_options.h"
#include "src/upload/records.h"
#include "src/upload/services.h"

namespace pelmora_desktop::upload {

// The parent of the private run folders is "pelmora-zip-<uid>": another user's folder of the
// plain name must not stop this user's ZIP uploads.
inline constexpr std::string_view kZipTempFolderPrefix = "pelmora-zip-";

// A run folder this old was left by a process that ended mid-upload; the next ZIP run removes it.
inline constexpr std::chrono::hours kStaleRunFolderAge{24};

// "pelmora-zip-<uid>" in `temp_root`.
std::filesystem::path zip_parent_folder(const std::filesystem::path& temp_root);

// "{zip_file_name}.zip", "archive.zip" for an empty name: the uploaded and notified name.
std::string zip_archive_name(std::string_view zip_file_name);

// Blocking. Makes sure the parent in `temp_root` (the system's temporary directory when empty) is
// a folder of this user, not a link, removes run folders older than kStaleRunFolderAge, and
// creates a private run folder (0700) inside it, so that overlapping runs never share an archive.
// The error is an I/O description.
std::expected<std::filesystem::path, std::string> create_zip_run_folder_blocking(
    std::filesystem::path temp_root);

// Writes the archive, notifies progress (1), asks for the token once and uploads the archive
// under its archive name. The run folder, archive included, is gone when this ends.
runtime::Task<UploadFileResult> run_zip_branch(std::vector<std::filesystem::path> paths,
                                               UploadSettings settings, UploadServices services,
                                               CoordinatorOptions options);

}  // namespace pelmora_desktop::upload
