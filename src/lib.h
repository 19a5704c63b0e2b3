#pragma once
// Start-up of the program: the entry, the run sequence, the setup hook and the run-event handler.
// Everything here runs on the main thread.

#include <expected>
#include <memory>
#include <string_view>

#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

// The process entry; `backend` is the platform's, chosen by main.cpp.
[[noreturn]] void app_main(host::Backend& backend);

// Prepares the process, builds the application context on its own thread, builds the application
// and hands the main thread to its event loop. Never returns.
[[noreturn]] void run(host::Backend& backend);

// The setup hook: builds window "main" and everything the running program consists of.
std::expected<void, host::SetupError> setup_app(host::App& app);

// The four services of the upload road on `api_origin`, the notifier on `app`. Fails only when an
// HTTP client cannot be made.
std::expected<std::shared_ptr<upload::UploadServices>, host::SetupError> build_upload_services(
    host::App& app, std::string_view api_origin);

// Acts only on the final exit event.
void on_run_event(host::App& app, const host::RunEvent& event);

// Window "main" as the setup hook builds it, with `download_handler` as its download handler.
host::WindowSettings main_window_settings(host::DownloadHandler download_handler);

inline constexpr std::string_view main_window_label = "main";
// Stands in for the web view's own user-agent text (116 characters).
inline constexpr std::string_view main_window_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.230 Safari/537.36";

}  // namespace pelmora_desktop
