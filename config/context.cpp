#include "config/context.h"

#include <array>
#include <stdexcept>
#include <string>

#include <pelmora/global_api_script_texts.h>
#include "config/permission_manifests.h"

namespace pelmora_desktop::app_context {
namespace {

// host_api_global, then the namespaces deepLink, dialog, log, notification, opener and updater,
// in the order pages run them.
constexpr std::array<std::string_view, 7> global_api_scripts = {
    detail::api_global_text,  detail::api_deep_link_text,    detail::api_dialog_text,
    detail::api_log_text,     detail::api_notification_text, detail::api_opener_text,
    detail::api_updater_text,
};

}  // namespace

std::span<const std::uint8_t> Image::rgba() const {
  return std::visit([](const auto& p) { return std::span<const std::uint8_t>(p); }, pixels);
}

ApplicationContext build_generated_context(EmbeddedAssetTable table) {
  AppConfiguration configuration = build_app_configuration();
  std::unique_ptr<AssetSource> assets = std::make_unique<EmbeddedAssetTable>(std::move(table));
  auto package_info = build_package_info();
  if (!package_info) {
    // Only a changed constant can get here. Unhandled, the exception ends this thread through the
    // process's fatal path, which reports it; no partial context is ever returned.
    throw std::logic_error("the package version does not parse: " + package_info.error().message);
  }
  // The manifests, the window grants expanded from their default sets, the opener's URL scope.
  auto authority = build_permission_authority();
  if (!authority) {
    // As above: only a changed constant (a window pattern that does not compile) gets here.
    throw std::logic_error("the permission data does not build: " + authority.error().message);
  }

  const bool global_api = configuration.global_api_enabled;
  ApplicationContext context{
      .configuration = std::move(configuration),
      .package_info = std::move(*package_info),
      .app_icon = std::nullopt,
      .default_window_icon =
          Image{.pixels = std::span<const std::uint8_t>(default_window_icon_pixels()),
                .width = 32,
                .height = 32},
      .tray_icon = std::nullopt,
      .permission_authority = std::move(*authority),
      .assets = std::move(assets),
      .global_api_scripts = std::nullopt,
  };
  // The host's page-side API scripts, referred to rather than copied; present because the
  // configuration turns the global API on.
  if (global_api) {
    context.global_api_scripts.emplace(global_api_scripts.begin(), global_api_scripts.end());
  }
  return context;
}

ApplicationContext create_context(EmbeddedAssetTable table) {
  return build_generated_context(std::move(table));
}

}  // namespace pelmora_desktop::app_context
