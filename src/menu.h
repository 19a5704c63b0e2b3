#pragma once
// The application menu: the menu bar of every window, its handler of menu events (which also
// hears the tray menu) and the file picker of "ファイルをアップロード…" with its completion.
// Everything here runs on the main thread, except menu_upload (the picker's own thread).

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/menu.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

// Installs the menu bar in every window and registers handle_app_menu_event with `services`.
// A refusal of the menu facility is returned as it stands, and no handler is registered then.
std::expected<void, host::SetupError> build_app_menu(
    host::App& app, std::shared_ptr<upload::UploadServices> services);

// Acts on "check_update" (a detached update check) and "upload_file" (the file picker); every
// other identifier, the tray's included, is ignored. Identifiers are compared byte for byte.
void handle_app_menu_event(const std::shared_ptr<upload::UploadServices>& services, host::App& app,
                           const host::MenuEvent& event);

// Opens the multi-file picker, a child of window "main" when there is one, and returns at once;
// menu_upload gets its answer.
void on_menu_upload_file(host::App& app, std::shared_ptr<upload::UploadServices> services);

// The picker's completion, on the picker's own thread: the chosen file URIs (none when cancelled)
// become local paths in their order, and an upload dialog run starts for them as a task.
void menu_upload(std::optional<std::vector<std::string>> uris, host::App& app,
                 std::shared_ptr<upload::UploadServices> services);

}  // namespace pelmora_desktop
