#pragma once
// Update checks on the user's request: the host's updater asked for a newer version, the answer
// shown in a message dialog, and the download, installation and restart the user confirms. Every
// line goes to the log target pelmora_desktop::updater. Any thread.

#include <string>

#include "src/base/runtime/runtime.h"
#include "src/host/app.h"
#include "src/host/updater.h"

namespace pelmora_desktop {

// Starts one check as a task on the runtime (every "check_update" selection starts its own) and
// hands back its handle, which the menu drops. The task ends once its dialog is shown; it does
// not wait for the answer.
runtime::JoinHandle<void> check_for_updates(host::App& app);

// Shows the update-error dialog with `message`; returns at once, the answer is ignored.
void show_update_error_dialog(host::App& app, std::string message);

// The update-offered dialog's answer, on the dialog's thread: a confirmation starts
// download_and_install_update as a task; anything else drops the update. Logs nothing.
void on_update_dialog_result(bool confirmed, host::App& app, host::Update update);

// Downloads, verifies and installs `update`, logging the progress, then restarts the program; a
// failure is logged and shown, and the running version goes on.
runtime::Task<void> download_and_install_update(host::App& app, host::Update update);

}  // namespace pelmora_desktop
