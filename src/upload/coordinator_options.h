#pragma once
// What an upload run may be given besides its paths, settings and services; both branches of the
// run (per file and ZIP) take it. Plain value: any thread.

#include <filesystem>

#include "src/upload/item_upload.h"

namespace pelmora_desktop::upload {

struct CoordinatorOptions {
  RetryPause retry_pause;           // empty: the runtime's timer
  std::filesystem::path temp_root;  // empty: the system's temporary directory
};

}  // namespace pelmora_desktop::upload
