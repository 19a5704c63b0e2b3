#pragma once
// The tray icon and its menu, and window "main" behind them: a left click or the menu shows or
// hides "main", a close request hides it while the desktop's tray shows the icon (or while uploads
// run), and the menu's quit item ends the program. Everything here runs on the main thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/menu.h"
#include "src/host/tray.h"
#include "src/host/window.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

struct MainWindowError {
  enum class Kind {
    NotFound,  // there is no window "main"
    Host,      // the host refused or failed an operation on it
  };
  Kind kind;
  std::string message;
};

// 128 x 128 pixels, red, green, blue, alpha each, rows from the top; every pixel is transparent
// (all zero) or opaque black. Generated at build time (tools/make_icon.cpp).
std::span<const std::uint8_t, 65536> tray_icon_image();

// Attaches the close handling to window "main" and builds the tray menu and icon. `services` is
// released at once: nothing of the tray needs the upload services. Fails when "main" is missing
// (nothing is built then) or when the host's tray cannot be created.
std::expected<void, host::SetupError> build_tray(host::App& app,
                                                 std::shared_ptr<upload::UploadServices> services);

// Window "main", or NotFound "missing `main` window".
std::expected<std::shared_ptr<host::Window>, MainWindowError> get_main_window(host::App& app);

// Hides "main" when it is visible (a minimised window counts as visible); otherwise unminimises
// it (a failure there is ignored), shows it and gives it the focus. Returns the first error met.
std::expected<void, MainWindowError> toggle_main_window(host::App& app);

// The window-event handler of "main". While the tray icon is registered, a close request is
// refused and the window hidden. Without a registered icon nothing could bring a hidden "main"
// back or quit the program, so the program ends with exit code 0: with the close when no upload
// runs, else "main" is hidden and the program ends when the last upload run has ended.
void hide_main_window_on_close(host::App& app, host::Window& window, host::WindowEvent& event);

// The tray's application-wide menu-event handler: acts on "quit", "toggle_window" and
// "test_notification"; "upload_file" is the application menu's to act on.
void handle_tray_menu_event(host::App& app, const host::MenuEvent& event);

// A plain left click (the button released) toggles "main"; every other icon event is ignored.
void handle_tray_icon_event(host::App& app, const host::TrayIconEvent& event);

}  // namespace pelmora_desktop
