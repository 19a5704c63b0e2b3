#pragma once
// One upload run: checks, renaming or the ZIP archive, one token request, sequential uploads.
// Runs inside a task on a runtime worker; its file-system steps go to the blocking pool.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/runtime/runtime.h"
#include "src/token/token_provider.h"
#include "src/upload/item_upload.h"
#include "src/upload/records.h"
#include "src/upload/services.h"

namespace pelmora_desktop::upload {

// The user texts of the two token failures. The dialog flow recognises them by exact comparison
// to decide on the sign-in prompt.
inline constexpr std::string_view kSignInRequiredText = "ログインが必要です";
inline constexpr std::string_view kTokenExpiredText = "トークンの有効期限が切れました";

struct CoordinatorOptions {
  RetryPause retry_pause;           // empty: the runtime's timer
  std::filesystem::path temp_root;  // empty: the system's temporary directory
};

// Never fails as such: one result per path in the per-file branch, exactly one in the ZIP branch
// (zip_enable with two paths or more), none for no path.
runtime::Task<std::vector<UploadFileResult>> run_upload_coordinator(
    std::vector<std::filesystem::path> paths, UploadSettings settings, UploadServices services,
    CoordinatorOptions options = {});

// The final component as UTF-8 (ill-formed bytes replaced); the whole path when it has none
// (a root, or a path ending in "..").
std::string path_display_name(const std::filesystem::path& path);

// The final component as UTF-8, or nothing for a root, ".", a path ending in "..", or "".
std::optional<std::string> path_final_component(const std::filesystem::path& path);

UploadFileResult failed_result_for_path(std::filesystem::path path, std::string message);

std::string token_error_message(const token::TokenError& error);

// A path that passed the checks and waits for its upload.
struct PendingUpload {
  std::filesystem::path path;
  std::string display_name;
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
