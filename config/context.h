#pragma once
// The application context: the one constant value the application is built from. Built once on
// the configuration-building thread and then moved whole to the host; read-only afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "config/app_configuration.h"
#include "config/asset_table.h"
#include "config/permissions.h"

namespace pelmora_desktop::app_context {

// Raw RGBA pixels (red, green, blue, alpha; width * height * 4 bytes), either borrowed from the
// program's constant data or owned. Copying copies an owned buffer and shares a borrowed one.
struct Image {
  std::variant<std::span<const std::uint8_t>, std::vector<std::uint8_t>> pixels;
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  std::span<const std::uint8_t> rgba() const;
};

struct ApplicationContext {
  AppConfiguration configuration;
  PackageInfo package_info;
  std::optional<std::vector<std::uint8_t>> app_icon;
  std::optional<Image> default_window_icon;
  std::optional<Image> tray_icon;
  PermissionAuthority permission_authority;
  std::unique_ptr<AssetSource> assets;
  std::optional<std::vector<std::string_view>> global_api_scripts;
};

// The 32 x 32 application icon, 4,096 bytes of constant RGBA data.
std::span<const std::uint8_t, 4096> default_window_icon_pixels();

// Builds every part of the context in one run. A constant that fails to parse ends the
// calling thread through the fatal path.
ApplicationContext build_generated_context(EmbeddedAssetTable table);

// The body of the configuration-building thread.
ApplicationContext create_context(EmbeddedAssetTable table);

}  // namespace pelmora_desktop::app_context
