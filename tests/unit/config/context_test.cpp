/*
 * Checks what create_context builds around the asset table it is given. The fields are checked by
 * position, type and value, and the table is compared with what the context serves through its
 * AssetSource. Several checks compare addresses and not only contents, because the window icon and
 * the stored files are meant to refer to constant data without copying it. The Image test covers
 * the two ways of holding pixels on which this depends.
 */
#include "config/context.h"

#include <type_traits>

#include <gtest/gtest.h>

namespace pelmora_desktop::app_context {
namespace {

TEST(ApplicationContext, HoldsItsEightFieldsInOrder) {
  ApplicationContext context = create_context(embedded_asset_table());
  // The binding compiles only for exactly eight members and names them by position. Adding or
  // removing a field therefore stops the build, and the assertions below catch a changed order
  // wherever the types differ.
  auto& [configuration, package_info, app_icon, default_window_icon, tray_icon,
         permission_authority, assets, global_api_scripts] = context;
  static_assert(std::is_same_v<decltype(configuration), AppConfiguration>);
  static_assert(std::is_same_v<decltype(package_info), PackageInfo>);
  static_assert(std::is_same_v<decltype(app_icon), std::optional<std::vector<std::uint8_t>>>);
  static_assert(std::is_same_v<decltype(default_window_icon), std::optional<Image>>);
  static_assert(std::is_same_v<decltype(tray_icon), std::optional<Image>>);
  static_assert(std::is_same_v<decltype(permission_authority), PermissionAuthority>);
  static_assert(std::is_same_v<decltype(assets), std::unique_ptr<AssetSource>>);
  static_assert(
      std::is_same_v<decltype(global_api_scripts), std::optional<std::vector<std::string_view>>>);

  EXPECT_EQ(configuration.app_identifier, "ltd.trivane.pelmoraApp");
  EXPECT_EQ(package_info.version.to_string(), "2.1.3");
  EXPECT_FALSE(app_icon.has_value());
  EXPECT_FALSE(tray_icon.has_value());
  EXPECT_FALSE(permission_authority.app_manifest_present);
  EXPECT_TRUE(global_api_scripts.has_value());
}

TEST(ApplicationContext, DefaultWindowIconRefersToTheConstantPixels) {
  ApplicationContext context = create_context(embedded_asset_table());
  ASSERT_TRUE(context.default_window_icon.has_value());
  const Image& icon = *context.default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 by 32 pixels of 4 bytes each make 4096.
  ASSERT_EQ(icon.rgba().size(), 4096u);
  EXPECT_EQ(icon.rgba().data(), default_window_icon_pixels().data());
  // A drawing, not a blank: transparent corners, an opaque middle.
  auto alpha = [&](int x, int y) { return icon.rgba()[(y * 32 + x) * 4 + 3]; };
  EXPECT_EQ(alpha(0, 0), 0);
  // The index is (31 * 32 + 31) * 4 + 3 = 4095, the last byte of the icon.
  EXPECT_EQ(alpha(31, 31), 0);
  EXPECT_EQ(alpha(16, 16), 255);
}

TEST(Image, CopiesShareBorrowedPixelsAndDuplicateOwnedOnes) {
  // A borrowing image keeps only the address, so the array must outlive it and its copies; static
  // storage sees to that.
  static constexpr std::uint8_t constant[4] = {1, 2, 3, 4};
  Image borrowed{std::span<const std::uint8_t>(constant), 1, 1};
  Image borrowed_copy = borrowed;
  EXPECT_EQ(borrowed_copy.rgba().data(), constant);

  Image owned{std::vector<std::uint8_t>{5, 6, 7, 8}, 1, 1};
  Image owned_copy = owned;
  // The copy needs a buffer of its own, or it would point to freed memory once the original is
  // gone.
  EXPECT_NE(owned_copy.rgba().data(), owned.rgba().data());
  EXPECT_TRUE(std::ranges::equal(owned_copy.rgba(), owned.rgba()));
}

TEST(ApplicationContext, ServesTheTableItWasGiven) {
  const EmbeddedAssetTable given = embedded_asset_table();
  ApplicationContext context = create_context(given);
  ASSERT_NE(context.assets, nullptr);
  const auto served = context.assets->iterate();
  ASSERT_EQ(served.size(), given.iterate().size());
  for (std::size_t i = 0; i < served.size(); ++i) {
    EXPECT_EQ(served[i].key, given.iterate()[i].key);
    // Equal addresses show that the context serves the very bytes of the given table, not a copy.
    EXPECT_EQ(served[i].bytes.data(), given.iterate()[i].bytes.data());
    EXPECT_EQ(context.assets->get(served[i].key), given.get(served[i].key));
  }
  const auto hashes = context.assets->policy_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].value, given.policy_hashes("/index.html")[0].value);
}

}  // namespace
}  // namespace pelmora_desktop::app_context
