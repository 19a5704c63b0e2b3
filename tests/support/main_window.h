#pragma once
// Window "main" on the local start page, as most tests open it: its settings, and setup hooks that
// open it (or any window) and keep it for the test. The hooks run where the host runs setup hooks.

#include <expected>
#include <memory>
#include <utility>

#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/window.h"

namespace pelmora_desktop::testing {

// Bare of the program's title, size and download names (main_window_settings in src/startup.h);
// a test sets what else it needs on the copy.
inline host::WindowSettings main_on_start_page() {
  return {.label = "main", .url = host::WebViewUrl::app("index.html")};
}

// For use inside a setup hook: opens `settings` and keeps the window in `out`; the error as the
// hook's own otherwise.
inline std::expected<void, host::SetupError> open_window(
    host::App& app, std::shared_ptr<host::Window>& out,
    host::WindowSettings settings = main_on_start_page()) {
  auto built = app.create_window(std::move(settings));
  if (!built) return std::unexpected(host::SetupError{built.error().message});
  out = std::move(*built);
  return {};
}

// A setup hook that does only that; `out` must outlive the run.
inline host::SetupHook opening_window(std::shared_ptr<host::Window>& out,
                                      host::WindowSettings settings = main_on_start_page()) {
  return [&out, settings = std::move(settings)](host::App& app) mutable {
    return open_window(app, out, std::move(settings));
  };
}

}  // namespace pelmora_desktop::testing
