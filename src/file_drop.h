#pragma once
// Files dropped on window "main" start an upload dialog run, one drop run at a time; folders are
// left out. The handler runs on the main thread, the drop's run on the runtime.

#include <atomic>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "src/base/runtime/runtime.h"
#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/window.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

// Whether a drop's upload run is going on. Set only by an accepted drop, cleared only when its run
// has ended.
using UploadInProgress = std::shared_ptr<std::atomic<bool>>;

// Registers on_drag_drop on window "main"; fails with "main webview window not found" without it.
std::expected<void, host::SetupError> install_file_drop_handler(
    host::App& app, std::shared_ptr<upload::UploadServices> services);

// Main thread. Logs the drag's motions; a drop keeps the paths that are not folders (each one's
// attributes are read here) and starts file_drop_upload_task for them unless a drop run is going
// on already.
void on_drag_drop(host::App& app, const std::shared_ptr<upload::UploadServices>& services,
                  const UploadInProgress& upload_in_progress, const host::WindowEvent& event);

// The run of one accepted drop; clears `upload_in_progress` on every way out.
runtime::Task<void> file_drop_upload_task(host::App& app, std::vector<std::filesystem::path> paths,
                                          std::shared_ptr<upload::UploadServices> services,
                                          UploadInProgress upload_in_progress);

// "(x, y)" with each number in its shortest exact form and at least one decimal: "(412.0, 300.5)".
std::string drop_position_text(const host::PhysicalPosition& position);

}  // namespace pelmora_desktop
