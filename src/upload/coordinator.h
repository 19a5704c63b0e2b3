#pragma once
// One upload run: checks, renaming or the ZIP archive, one token request, sequential uploads.
// Runs inside a task on a runtime worker; its file-system steps go to the blocking pool.

#include <cstddef>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

#include "src/base/runtime/runtime.h"
#include "src/upload/coordinator_options.h"
#include "src/upload/file_names.h"
#include "src/upload/records.h"
#include "src/upload/services.h"
#include "src/upload/token_failure.h"

namespace pelmora_desktop::upload {

// Never fails as such: one result per path in the per-file branch, exactly one in the ZIP branch
// (zip_enable with two paths or more), none for no path.
runtime::Task<std::vector<UploadFileResult>> run_upload_coordinator(
    std::vector<std::filesystem::path> paths, UploadSettings settings, UploadServices services,
    CoordinatorOptions options = {});

// A check's failure of `path`, under the path's display name.
UploadFileResult failed_result_for_path(std::filesystem::path path, std::string message);

// A path that passed the checks and waits for its upload.
struct PendingUpload {
  std::filesystem::path path;
  std::string display_name;
  FileIdentity identity;  // what the check saw; the transfer sends this file or nothing
};

// The coordinator's slot for one path: finished (a result) or pending.
using UploadItem = std::variant<UploadFileResult, PendingUpload>;

// Renames the pending slots by the settings' `file_name`: "{name}.{ext}" for a single path,
// "{name}-{n}.{ext}" numbering the pending slots from 1 when several paths were given.
void apply_custom_file_name(std::vector<UploadItem>& items, const UploadSettings& settings,
                            std::size_t path_count);

// The results in slot order; a slot still pending becomes a failure.
std::vector<UploadFileResult> mark_unprocessed_failed(std::vector<UploadItem> items);

}  // namespace pelmora_desktop::upload
