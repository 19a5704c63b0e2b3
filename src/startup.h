#pragma once
// Start-up of the program: the entry, the run sequence, the setup hook and the run-event handler.
// Everything here runs on the main thread.

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "config/context.h"
#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/telemetry/session.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

// The process entry; `backend` is the platform's, chosen by main.cpp.
[[noreturn]] void app_main(host::Backend& backend);

// Prepares the process, builds the application context on its own thread, builds the application
// and hands the main thread to its event loop. Never returns.
[[noreturn]] void run(host::Backend& backend);

// Makes `settings` the process's telemetry and, when they hold a collector key, puts the crash
// report ahead of the fatal-error handler in force: every fatal internal error is reported and
// waited for before the standard report and the end of the process. Main thread, once, right
// after install_fatal_path and before any other thread starts.
void install_telemetry(telemetry::TelemetrySettings settings);

// Runs `body` (create_context) on the 8 MiB start-up thread and returns its context. A thread
// that cannot be started is a fatal error; one that ended with a fatal error, already reported on
// that thread, ends the process with exit code 101 after one line on standard error.
app_context::ApplicationContext build_context_on_startup_thread(
    std::move_only_function<app_context::ApplicationContext()> body);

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

// Stands in for the web view's own user-agent text (116 characters).
inline constexpr std::string_view main_window_user_agent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.230 Safari/537.36";

}  // namespace pelmora_desktop
