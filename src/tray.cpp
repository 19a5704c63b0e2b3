/*
 * Puts an icon with a menu in the desktop tray and keeps window "main" reachable through it.
 * build_tray runs first: it hooks the close handler to "main", then hands the host the menu, the
 * image and the two event handlers. Menu and icon events later come back through those handlers,
 * and both lead to toggle_main_window, which looks the window up afresh by its label. Toggle
 * errors travel back as MainWindowError and are printed to standard error by the handler that
 * asked.
 */
#include "src/tray.h"

#include <cstdio>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "config/windows.h"
#include "src/base/log/log.h"
#include "src/notifications.h"
#include "src/upload_runs.h"

namespace pelmora_desktop {
namespace {

// Lookups use the configured label, while the NotFound message in get_main_window spells `main`
// out; changing the label means changing both.
constexpr std::string_view main_label = app_context::main_window.label;
constexpr std::string_view tray_log = "pelmora_desktop::tray";

MainWindowError host_failure(const host::HostError& error) {
  return MainWindowError{MainWindowError::Kind::Host, error.message};
}

std::shared_ptr<const host::MenuItem> menu_item(std::string id, std::string label) {
  return std::make_shared<const host::MenuItem>(
      host::MenuItem{.id = std::move(id), .label = std::move(label)});
}

// Toggle failures from the tray go to standard error, never to the log.
void report_toggle_failure(std::string_view from, const MainWindowError& error) {
  const std::string line =
      "failed to toggle main window from tray " + std::string(from) + ": " + error.message + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace

std::expected<void, host::SetupError> build_tray(host::App& app,
                                                 std::shared_ptr<upload::UploadServices> services) {
  services.reset();
  auto main = get_main_window(app);
  // Leaving here, before the menu and icon are made, means a missing window yields no half-built
  // tray.
  if (!main) return std::unexpected(host::SetupError{main.error().message});
  // The handler keeps "main" alive; the host drops it, and with it the window, on destruction.
  (*main)->on_window_event([&app, window = *main](host::Window&, host::WindowEvent& event) {
    hide_main_window_on_close(app, *window, event);
  });
  // The handler captured its own copy of the pointer, so this drops a reference that would
  // otherwise last until the function returns. The expected still holds a value afterwards, but
  // that pointer is null.
  main->reset();

  // The ids are matched as plain text in handle_tray_menu_event, so an id changed here must change
  // there too, or its item falls through without effect.
  auto toggle = menu_item("toggle_window", "Pelmora を表示/非表示");
  auto upload = menu_item("upload_file", "ファイルをアップロード…");
  auto quit = menu_item("quit", "Pelmora を終了");
  auto test_notification = menu_item("test_notification", "テスト通知");
  std::vector<host::MenuEntry> menu = {
      toggle,
      upload,
      host::PredefinedMenuItem::Separator,
      test_notification,
      host::PredefinedMenuItem::Separator,
      quit,
  };

  // 128 * 128 pixels of 4 bytes make the 65536 bytes of the span; a new image size must also
  // change the width and height below. The bytes are copied into the settings.
  std::span<const std::uint8_t> image = tray_icon_image();
  auto created = app.tray().create(host::TrayIconSettings{
      .rgba = {image.begin(), image.end()},
      .width = 128,
      .height = 128,
      .template_image = true,
      .menu = std::move(menu),
      .menu_on_left_click = false,
      .menu_event_handler = &handle_tray_menu_event,
      .icon_event_handler = &handle_tray_icon_event,
  });
  // The close handler stays attached after this failure. It asks registered() at the time of each
  // close, so it does not depend on the result returned here.
  if (!created) return std::unexpected(host::SetupError{created.error().message});
  return {};
}

std::expected<std::shared_ptr<host::Window>, MainWindowError> get_main_window(host::App& app) {
  auto window = app.window(main_label);
  if (!window) {
    return std::unexpected(
        MainWindowError{MainWindowError::Kind::NotFound, "missing `main` window"});
  }
  return window;
}

std::expected<void, MainWindowError> toggle_main_window(host::App& app) {
  auto window = get_main_window(app);
  if (!window) return std::unexpected(window.error());
  auto visible = (*window)->is_visible();
  if (!visible) return std::unexpected(host_failure(visible.error()));
  if (*visible) {
    // Hiding ends the call here; falling through would show the window again at once.
    if (auto hidden = (*window)->hide(); !hidden)
      return std::unexpected(host_failure(hidden.error()));
    return {};
  }
  // A window that cannot be unminimised may still be shown and focused.
  std::ignore = (*window)->unminimize();
  // Showing comes before focusing, and a failure to show returns without trying the focus.
  if (auto shown = (*window)->show(); !shown) return std::unexpected(host_failure(shown.error()));
  if (auto focused = (*window)->set_focus(); !focused) {
    return std::unexpected(host_failure(focused.error()));
  }
  return {};
}

void hide_main_window_on_close(host::App& app, host::Window& window, host::WindowEvent& event) {
  if (event.kind() != host::WindowEventKind::CloseRequested) return;
  // Hidden without a tray icon, "main" could never come back: the program ends with the close,
  // or, while uploads run, hides "main" and ends once they have ended.
  if (!app.tray().registered() && upload_runs(app).exit_when_idle() == UploadRuns::Exit::Now) {
    // Returning without prevent_close lets the close go through. The && matters: exit_when_idle is
    // reached only without a registered icon, so an ordinary close to the tray never asks the
    // program to end.
    return;
  }
  // The close is refused before hiding is tried, so when hide fails the window stays open and a
  // warning is logged.
  event.prevent_close();
  if (auto hidden = window.hide(); !hidden) {
    log::logger(tray_log)->warn("failed to hide main window on close request: {}",
                                hidden.error().message);
  }
}

void handle_tray_menu_event(host::App& app, const host::MenuEvent& event) {
  const std::string_view id = event.id;
  if (id == "quit") {
    app.exit(0);
  } else if (id == "upload_file") {
    // Acting here as well would handle one selection twice, since the application menu's handler
    // already does the upload.
    log::logger(tray_log)->debug(
        "Tray upload_file event received; handled by the app menu handler");
  } else if (id == "toggle_window") {
    if (auto toggled = toggle_main_window(app); !toggled) {
      report_toggle_failure("menu", toggled.error());
    }
  } else if (id == "test_notification") {
    send_os_notification(app, "Pelmora", "トレイからのテスト通知");
  }
}

void handle_tray_icon_event(host::App& app, const host::TrayIconEvent& event) {
  // Matching the release alone makes a press and release count once; reacting to both would hide
  // the window and show it again.
  const bool left_click = event.kind == host::TrayIconEvent::Kind::Click &&
                          event.button == host::TrayIconEvent::Button::Left &&
                          event.button_state == host::TrayIconEvent::ButtonState::Up;
  if (!left_click) return;
  if (auto toggled = toggle_main_window(app); !toggled) {
    report_toggle_failure("click", toggled.error());
  }
}

}  // namespace pelmora_desktop
