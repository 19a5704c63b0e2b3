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

// Each run writes its archive in a private folder of its own (0700) directly in the temporary
// directory, named "pelmora-zip-<uid>-" and six random characters. The temporary directory is
// shared by every user: any fixed name there could be taken first by someone else and stop this
// user's ZIP uploads, while an unguessable name made with O_EXCL cannot be. This is the prefix.
std::string zip_run_folder_prefix();

// A run folder this old was left by a process that ended mid-upload; the next ZIP run removes it.
inline constexpr std::chrono::hours kStaleRunFolderAge{24};

// "{zip_file_name}.zip", "archive.zip" for an empty name: the uploaded and notified name.
std::string zip_archive_name(std::string_view zip_file_name);

// Blocking. Removes this user's run folders in `temp_root` (the system's temporary directory
// when empty) older than kStaleRunFolderAge and creates a new one, so that overlapping runs never
// share an archive. The error is an I/O description.
std::expected<std::filesystem::path, std::string> create_zip_run_folder_blocking(
    std::filesystem::path temp_root);

// Writes the archive, notifies progress (1), asks for the token once and uploads the archive
// under its archive name. The run folder, archive included, is gone when this ends.
runtime::Task<UploadFileResult> run_zip_branch(std::vector<std::filesystem::path> paths,
                                               UploadSettings settings, UploadServices services,
                                               CoordinatorOptions options);

}  // namespace pelmora_desktop::upload
