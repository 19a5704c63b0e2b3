/*
 * Builds the menu bar and carries a menu choice through to an upload run. The flow is a chain: the
 * registered handler dispatches on the item's identifier, the upload item opens the picker, and
 * the picker's callback turns URIs into paths and spawns the dialog task. A share of the upload
 * services travels along that chain by value, so each stage keeps them alive without relying on
 * the one before it.
 */
#include "src/menu.h"

#include <cstddef>
#include <filesystem>
#include <string_view>
#include <tuple>
#include <utility>

#include "config/windows.h"
#include "src/base/log/log.h"
#include "src/base/url/file_uri.h"
#include "src/updater.h"
#include "src/upload/file_names.h"
#include "src/upload_dialog.h"
#include "src/upload_runs.h"

namespace pelmora_desktop {
namespace {

constexpr std::string_view menu_log = "pelmora_desktop::menu";

std::shared_ptr<const host::MenuItem> menu_item(std::string id, std::string label,
                                                std::optional<std::string> accelerator = {}) {
  return std::make_shared<const host::MenuItem>(host::MenuItem{
      .id = std::move(id), .label = std::move(label), .accelerator = std::move(accelerator)});
}

std::shared_ptr<const host::Submenu> submenu(std::string title,
                                             std::vector<host::MenuEntry> entries) {
  return std::make_shared<const host::Submenu>(
      host::Submenu{.title = std::move(title), .entries = std::move(entries)});
}

}  // namespace

std::expected<void, host::SetupError> build_app_menu(
    host::App& app, std::shared_ptr<upload::UploadServices> services) {
  using Predefined = host::PredefinedMenuItem;
  // These identifiers are the link to handle_app_menu_event, which compares the same literals;
  // changing one here without the other leaves the item without effect. Labels and accelerators
  // play no part in the dispatch.
  auto upload_file = menu_item("upload_file", "ファイルをアップロード…", "CmdOrCtrl+U");
  auto check_update = menu_item("check_update", "更新を確認…");
  auto help = menu_item("help", "Pelmora ヘルプ");

  host::MenuBar bar{
      .submenus = {
          submenu("ファイル", {upload_file, Predefined::Separator, Predefined::CloseWindow}),
          submenu("編集",
                  {Predefined::Undo, Predefined::Redo, Predefined::Separator, Predefined::Cut,
                   Predefined::Copy, Predefined::Paste, Predefined::SelectAll}),
          submenu("ウインドウ", {Predefined::Minimize, Predefined::Maximize}),
          submenu("ヘルプ", {check_update, Predefined::Separator, help}),
      }};
  // Only the message of the menu error survives the conversion to SetupError.
  if (auto installed = app.menu().set_app_menu(std::move(bar)); !installed) {
    return std::unexpected(host::SetupError{installed.error().message});
  }
  // The handler owns its share of the services for as long as it stays registered. It uses the app
  // passed with each event, which hides the outer parameter of the same name.
  app.menu().on_menu_event(
      [services = std::move(services)](host::App& app, const host::MenuEvent& event) {
        handle_app_menu_event(services, app, event);
      });
  return {};
}

void handle_app_menu_event(const std::shared_ptr<upload::UploadServices>& services, host::App& app,
                           const host::MenuEvent& event) {
  if (event.id == "check_update") {
    // Runs to its end by itself; nobody waits for it.
    std::ignore = check_for_updates(app);
  } else if (event.id == "upload_file") {
    on_menu_upload_file(app, services);
  }
  // "help" and the tray's identifiers have nothing to do here.
}

void on_menu_upload_file(host::App& app, std::shared_ptr<upload::UploadServices> services) {
  log::logger(menu_log)->info("Opening file picker for upload");
  host::FilePickerRequest request{.parent = app.window(app_context::main_window.label),
                                  .multiple = true};
  // The callback moves its services out, which is why it is mutable and good for one answer only;
  // a second call would hand on an empty pointer.
  app.dialogs().pick_files(
      std::move(request),
      [&app, services = std::move(services)](std::optional<std::vector<std::string>> uris) mutable {
        menu_upload(std::move(uris), app, std::move(services));
      });
}

void menu_upload(std::optional<std::vector<std::string>> uris, host::App& app,
                 std::shared_ptr<upload::UploadServices> services) {
  auto log = log::logger(menu_log);
  // No list means cancelled, an empty list means confirmed without a choice; they differ only in
  // the log line, and neither starts a run.
  if (!uris) {
    log->debug("File dialog cancelled by user");
    return;
  }
  if (uris->empty()) {
    log->debug("No files selected from dialog");
    return;
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& uri : *uris) {
    // A URI that yields no local path is dropped without a log line of its own, so three chosen
    // files with one unconvertible give two paths and a logged count of 2. Only when none converts
    // does the warning below appear and the run is not started.
    if (auto path = base::local_path_from_file_uri(uri)) paths.push_back(std::move(*path));
  }
  if (paths.empty()) {
    log->warn("Selected files could not be converted to paths");
    return;
  }
  log->info("Menu upload: {} file(s) selected", paths.size());
  for (const auto& path : paths) log->info("  {}", upload::path_text(path));
  // Counted from here, so a close of "main" while the task is still on its way waits for it.
  runtime::spawn([&app, paths = std::move(paths), services = std::move(services),
                  run = upload_runs(app).begin()]() mutable {
    return run_upload_dialog(app, std::move(paths), std::move(services));
  });
}

}  // namespace pelmora_desktop
