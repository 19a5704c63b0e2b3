#include "src/startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <pelmora/build_settings.h>
#include "config/asset_table.h"
#include "config/context.h"
#include "config/windows.h"
#include "src/app_token_host.h"
#include "src/base/http/curl_library.h"
#include "src/base/log/log.h"
#include "src/downloads.h"
#include "src/fatal.h"
#include "src/file_drop.h"
#include "src/injected_scripts.h"
#include "src/menu.h"
#include "src/native_drive.h"
#include "src/notifications.h"
#include "src/service_urls.h"
#include "src/startup_thread.h"
#include "src/telemetry/telemetry.h"
#include "src/telemetry_seam.h"
#include "src/token/desktop_token_provider.h"
#include "src/tray.h"
#include "src/upload/client.h"
#include "src/upload/s3.h"

namespace pelmora_desktop {
namespace {

constexpr std::size_t config_thread_stack_bytes = 8 * 1024 * 1024;

// Telemetry's start (marker, unclean-exit report) and, with a collector key, the page errors that
// the command bridge hands over.
void start_telemetry_with_page_reports(const host::App& app) {
  telemetry::start_telemetry(app);
  if (!telemetry::process_telemetry().enabled()) return;
  set_shell_error_reporter([](ShellErrorReport report) {
    telemetry::report_shell_error_event(std::move(report.message), std::move(report.stack),
                                        std::move(report.page));
  });
}

}  // namespace

void app_main(host::Backend& backend) {
  run(backend);
}

void install_telemetry(telemetry::TelemetrySettings settings) {
  telemetry::init_telemetry(std::move(settings));
  // A build without a key reports nothing, so it keeps the fatal path as it is.
  if (!telemetry::process_telemetry().enabled()) return;
  set_fatal_handler([previous = take_fatal_handler()](const FatalInfo& info) {
    telemetry::report_crash(info.message, info.location);
    previous(info);
  });
}

app_context::ApplicationContext build_context_on_startup_thread(
    std::move_only_function<app_context::ApplicationContext()> body) {
  auto context = run_on_thread_with_stack<app_context::ApplicationContext>(
      "app-context", config_thread_stack_bytes, std::move(body));
  if (!context) {
    if (context.error().kind == ConfigThreadError::Kind::SpawnFailed) {
      fatal_error(context.error().message);
    }
    // The fatal path has already reported the error on that thread.
    std::fputs("pelmora: the generated application context failed during its creation\n", stderr);
    std::fflush(stderr);
    _exit(101);
  }
  return std::move(*context);
}

void run(host::Backend& backend) {
  // Begun first, finished before the first connection: its thread loads libcurl once the setup
  // hook has made the main window (or sooner, when something needs libcurl sooner), so that the
  // dynamic loader's locks are not held while start-up makes its threads and opens GTK's modules.
  // The thread ends in an error value at worst, never on the fatal path, so the crash handler
  // still comes before any thread that could fail.
  http::start_loading_curl();
  install_fatal_path();
  install_telemetry(
      {std::string(build_settings::collector_url), std::string(build_settings::collector_key)});

  host::AppBuilder builder;
  builder.notifications()
      .log()
      .opener()
      .deep_link()
      .setup(&setup_app)
      .dialog()
      .updater()
      .command_handler(&invoke_handler);

  auto context =
      build_context_on_startup_thread([table = app_context::embedded_asset_table()]() mutable {
        return app_context::create_context(std::move(table));
      });

  auto app = backend.build(std::move(builder), std::move(context));
  if (!app) fatal_error("error while building the application: " + app.error().message);
  (*app)->run(&on_run_event);
  std::abort();  // run() ends the process itself
}

host::WindowSettings main_window_settings(host::DownloadHandler download_handler) {
  auto settings = host::declared_window_settings(app_context::main_window);
  settings.resizable = true;
  settings.centered = true;
  settings.visible = true;
  settings.user_agent = std::string(main_window_user_agent);
  settings.initialization_scripts = {
      fill_platform_init_script("windows", build_settings::web_origin),
      std::string(local_page_error_reporter())};
  settings.download_handler = std::move(download_handler);
  return settings;
}

std::expected<void, host::SetupError> setup_app(host::App& app) {
  start_telemetry_with_page_reports(app);
  auto log = log::logger("pelmora_desktop");
  auto download_names = std::make_shared<DownloadNames>();
  host::WindowSettings settings = main_window_settings(download_handler(download_names));
  log->info("startup: initial webview url = {}", settings.url.debug_form());
  auto window = app.create_window(std::move(settings));
  if (!window) return std::unexpected(host::SetupError{window.error().message});
  log->info("startup: main webview window built");
  // The window's map request is out; the clients below wait for libcurl.
  http::release_curl_loading();

  auto services = build_upload_services(app, build_settings::api_origin);
  if (!services) return std::unexpected(std::move(services.error()));
  auto tray = build_tray(app, *services);
  if (!tray) return std::unexpected(std::move(tray.error()));
  auto drop = install_file_drop_handler(app, *services);
  if (!drop) return std::unexpected(std::move(drop.error()));
  auto menu = build_app_menu(app, *services);
  if (!menu) return std::unexpected(std::move(menu.error()));
  // Nothing reads the bundle back from the store: every user holds a share of its own.
  app.state().manage(std::move(*services));
  return {};
}

std::expected<std::shared_ptr<upload::UploadServices>, host::SetupError> build_upload_services(
    host::App& app, std::string_view api_origin) {
  auto token_provider = token::create_token_provider(
      token::TokenSource{.app = std::make_shared<AppTokenHost>(app)}, std::chrono::seconds(300));
  auto upload_api = upload::UploadApiClient::create(api_base_url(api_origin));
  if (!upload_api) {
    return std::unexpected(
        host::SetupError{"failed to create the upload API client: " + upload_api.error().message});
  }
  auto s3_uploader = upload::PresignedS3Uploader::create();
  if (!s3_uploader) {
    return std::unexpected(
        host::SetupError{"failed to create the storage uploader: " + s3_uploader.error().message});
  }
  return std::make_shared<upload::UploadServices>(upload::UploadServices{
      .token_provider = std::move(token_provider),
      .upload_api = std::move(*upload_api),
      .s3_uploader = std::move(*s3_uploader),
      .notifier = std::make_shared<DesktopUploadNotifier>(app),
  });
}

void on_run_event(host::App&, const host::RunEvent& event) {
  // Only the final exit event: the host sends it before it starts the program again for a
  // restart, so the new process never finds this run's marker.
  if (event.kind != host::RunEvent::Kind::Exit) return;
  telemetry::clear_session_marker();
}

}  // namespace pelmora_desktop
