/*
 * Turns files dropped on the main window into uploads, one at a time. The installed handler passes
 * window events to on_drag_drop, which only logs the drag's movement and hands a drop to on_drop.
 * There folders are filtered out, a shared flag is claimed and file_drop_upload_task is spawned;
 * the task waits for the upload dialog and releases the flag at its end. A drop that arrives while
 * the flag is set is logged and skipped, not queued.
 */
#include "src/file_drop.h"

#include <charconv>
#include <string_view>
#include <system_error>
#include <utility>

#include "config/windows.h"
#include "src/base/log/log.h"
#include "src/upload/file_names.h"
#include "src/upload_dialog.h"
#include "src/upload_runs.h"

namespace pelmora_desktop {
namespace {

constexpr std::string_view drop_log = "pelmora_desktop::file_drop";

std::string number_text(double value) {
  // Shortest exact digits, never an exponent: a pixel position reads as a plain number.
  char buffer[400];
  // The largest double has 309 digits before the point and the smallest ones need about 324 after
  // it, so the buffer holds any value and the error code need not be read.
  const auto end =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed).ptr;
  std::string text(buffer, end);
  // Fixed notation writes a whole number without a point, so 12 becomes "12.0" while "12.5" stays.
  // The "n" in the set keeps "inf" and "nan" from getting the suffix.
  if (text.find_first_of(".en") == std::string::npos) text += ".0";
  return text;
}

// The path between double quotes, its backslashes and quotes escaped.
std::string quoted_path(const std::filesystem::path& path) {
  const std::string text = upload::path_text(path);
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// A path whose attributes cannot be read is no folder as far as the drop knows.
bool is_folder(const std::filesystem::path& path) {
  // With an error code the check does not throw on an unreadable path; that path stays among the
  // files to upload. Links are followed, so a link to a folder counts as a folder.
  std::error_code error;
  return std::filesystem::is_directory(path, error) && !error;
}

// Clears the flag however the task ends: finished, dropped while waiting, or unwound.
class UploadInProgressGuard {
 public:
  explicit UploadInProgressGuard(UploadInProgress flag) : flag_(std::move(flag)) {}
  // A copy would clear the flag a second time, perhaps while a later upload holds it.
  UploadInProgressGuard(const UploadInProgressGuard&) = delete;
  UploadInProgressGuard& operator=(const UploadInProgressGuard&) = delete;
  ~UploadInProgressGuard() { flag_->store(false); }

 private:
  UploadInProgress flag_;
};

void on_drop(host::App& app, const std::shared_ptr<upload::UploadServices>& services,
             const UploadInProgress& upload_in_progress, const host::WindowEvent& event) {
  auto log = log::logger(drop_log);
  std::vector<std::filesystem::path> kept;
  for (const auto& path : event.paths()) {
    if (!is_folder(path)) kept.push_back(path);
  }
  const auto ignored = event.paths().size() - kept.size();
  for (const auto& path : kept) log->info("File dropped: {}", quoted_path(path));
  log->info("Drop position: {}", drop_position_text(event.position()));
  if (ignored > 0) log->debug("Ignored {} dropped directories", ignored);
  if (kept.empty()) {
    log->warn("Dropped items contained no uploadable files");
    return;
  }
  bool idle = false;
  // Tests and claims the flag in one atomic step, so two drops cannot both start an upload. It
  // comes after the check for an empty list, so a drop of folders alone never takes the flag.
  if (!upload_in_progress->compare_exchange_strong(idle, true)) {
    log->warn("Upload already in progress; skipping dropped files");
    return;
  }
  // Counted from here, so a close of "main" while the task is still on its way waits for it.
  runtime::spawn([&app, paths = std::move(kept), services, flag = upload_in_progress,
                  run = upload_runs(app).begin()]() mutable {
    // The task takes these by value, so they live in its own coroutine frame. `app` stays a
    // reference and must outlive the task.
    return file_drop_upload_task(app, std::move(paths), std::move(services), std::move(flag));
  });
}

}  // namespace

std::expected<void, host::SetupError> install_file_drop_handler(
    host::App& app, std::shared_ptr<upload::UploadServices> services) {
  auto main = app.window(app_context::main_window.label);
  if (!main) return std::unexpected(host::SetupError{"main webview window not found"});
  // False means that no upload runs. The window's handler and each spawned task hold a share, so
  // the flag lives as long as the last of them.
  auto upload_in_progress = std::make_shared<std::atomic<bool>>(false);
  main->on_window_event([&app, services = std::move(services), upload_in_progress](
                            host::Window&, host::WindowEvent& event) {
    on_drag_drop(app, services, upload_in_progress, event);
  });
  return {};
}

void on_drag_drop(host::App& app, const std::shared_ptr<upload::UploadServices>& services,
                  const UploadInProgress& upload_in_progress, const host::WindowEvent& event) {
  switch (event.kind()) {
    case host::WindowEventKind::DragEntered:
      log::logger(drop_log)->debug("Drag entered window");
      return;
    case host::WindowEventKind::DragOver:
      log::logger(drop_log)->debug("Drag over at {}", drop_position_text(event.position()));
      return;
    case host::WindowEventKind::DragLeft:
      log::logger(drop_log)->debug("Drag left window");
      return;
    case host::WindowEventKind::DragDropped:
      on_drop(app, services, upload_in_progress, event);
      return;
    case host::WindowEventKind::CloseRequested:
    case host::WindowEventKind::Destroyed:
      return;
  }
}

runtime::Task<void> file_drop_upload_task(host::App& app, std::vector<std::filesystem::path> paths,
                                          std::shared_ptr<upload::UploadServices> services,
                                          UploadInProgress upload_in_progress) {
  // As a local of the coroutine the guard lives across the co_await, so the flag stays set for the
  // whole dialog.
  UploadInProgressGuard guard(std::move(upload_in_progress));
  auto run = run_upload_dialog(app, std::move(paths), std::move(services));
  co_await std::move(run);
}

// For x = 12 and y = 34.5 this gives "(12.0, 34.5)".
std::string drop_position_text(const host::PhysicalPosition& position) {
  return "(" + number_text(position.x) + ", " + number_text(position.y) + ")";
}

}  // namespace pelmora_desktop
