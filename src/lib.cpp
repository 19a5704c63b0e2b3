/*
 * Starts the application and describes its main window. Control runs from process-wide setup of
 * curl and the fatal path, through creating the context on a thread of its own, to the back end,
 * which builds the app and runs it with on_run_event. setup_app is registered on the builder and
 * creates the window from main_window_settings.
 */
#include "src/lib.h"

#include <curl/curl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <pelmora/build_settings.h>
#include "config/asset_table.h"
#include "config/context.h"
#include "src/fatal.h"
#include "src/host/log/log.h"
#include "src/injected_scripts.h"

namespace pelmora_desktop {
namespace {

constexpr std::size_t config_thread_stack_bytes = 8 * 1024 * 1024;

}  // namespace

void app_main(host::Backend& backend) {
  run(backend);
}

void run(host::Backend& backend) {
  // OpenSSL becomes the TLS back end of every libcurl client in the process. CURLSSLSET_TOO_LATE
  // means one was already chosen; that choice stands.
  curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  // Has to come after the TLS choice above, which curl accepts only before its global
  // initialisation.
  curl_global_init(CURL_GLOBAL_DEFAULT);
  install_fatal_path();

  host::AppBuilder builder;
  builder.notifications().log().setup(&setup_app).fatal_handler([](std::string_view message) {
    fatal_error(message);
  });

  // A thread of its own gives the creation a fixed 8 MiB stack, whatever the calling thread has.
  // The lambda is mutable because it moves its captured table out, so it can serve only one call.
  auto context = run_on_thread_with_stack<app_context::ApplicationContext>(
      "app-context", config_thread_stack_bytes,
      [table = app_context::embedded_asset_table()]() mutable {
        return app_context::create_context(std::move(table));
      });
  if (!context) {
    // A thread that never started has reported nothing yet, so its error goes down the fatal path
    // here.
    if (context.error().kind == ConfigThreadError::Kind::SpawnFailed) {
      fatal_error(context.error().message);
    }
    // The fatal path has already reported the error on that thread.
    std::fputs("pelmora: the generated application context failed during its creation\n", stderr);
    // _exit skips the flushing of stdio buffers and the exit handlers, hence the explicit flush.
    std::fflush(stderr);
    _exit(101);
  }

  auto app = backend.build(std::move(builder), std::move(*context));
  // The next statement dereferences app, so it counts on fatal_error not returning.
  if (!app) fatal_error("error while building the application: " + app.error().message);
  (*app)->run(&on_run_event);
  std::abort();  // run() ends the process itself
}

host::WindowSettings main_window_settings(host::DownloadHandler download_handler) {
  return host::WindowSettings{
      .label = std::string(main_window_label),
      .url = host::WebViewUrl::app("index.html"),
      .title = "Pelmora",
      .inner_size = {.width = 1280, .height = 800},
      .resizable = true,
      .centered = true,
      .visible = true,
      .user_agent = std::string(main_window_user_agent),
      .initialization_scripts = {fill_platform_init_script("windows", build_settings::web_origin),
                                 std::string(local_page_error_reporter())},
      .download_handler = std::move(download_handler),
  };
}

std::expected<void, host::SetupError> setup_app(host::App& app) {
  auto log = host::log::logger("pelmora_desktop");
  // The empty handler lets downloads go ahead unobserved.
  host::WindowSettings settings = main_window_settings({});
  // Logged before the settings are moved into create_window.
  log->info("startup: initial webview url = {}", settings.url.debug_form());
  auto window = app.create_window(std::move(settings));
  if (!window) return std::unexpected(host::SetupError{window.error().message});
  log->info("startup: main webview window built");
  return {};
}

void on_run_event(host::App&, const host::RunEvent& event) {
  if (event.kind != host::RunEvent::Kind::Exit) return;
  // The final exit event: the telemetry session marker is removed here once telemetry exists.
}

}  // namespace pelmora_desktop
