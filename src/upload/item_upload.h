#pragma once
// Uploads one prepared item (a checked file or the ZIP archive): presign with retry, transfer,
// finalize, then exactly one notification. Runs as part of a task on a runtime worker.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "src/base/runtime/runtime.h"
#include "src/upload/records.h"
#include "src/upload/services.h"

namespace pelmora_desktop::upload {

// The pause before a presign retry. Empty means the runtime's timer; tests pass one that
// records the wait and returns at once.
using RetryPause = std::function<runtime::Task<void>(std::chrono::steady_clock::duration)>;

inline constexpr std::chrono::seconds kPresignRetryDelay{2};
inline constexpr std::uint32_t kMaxPresignRetries = 3;

// Never fails as such: every failure becomes the result. Sends one notification, completed or
// failed, after the last stage that ran; a dropped task sends none.
runtime::Task<UploadFileResult> upload_item_with_retry(UploadServices services, std::string token,
                                                       LocalFile item, std::string item_name,
                                                       UploadSettings settings,
                                                       RetryPause pause = {});

}  // namespace pelmora_desktop::upload
