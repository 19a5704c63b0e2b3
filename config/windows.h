#pragma once
// The program's windows, declared once: each one's label, local page, title, inner size and the
// permission sets granted to the pages it shows. Another window is one row here and its page in
// dist/. Constants: any thread.

#include <array>
#include <span>
#include <string_view>

namespace pelmora_desktop::app_context {

struct DeclaredWindow {
  std::string_view label;
  std::string_view page;  // on the local page origin, without the leading "/"
  std::string_view title;
  double width;  // inner size, in logical pixels
  double height;
  // "<facility>:<set>", granted to the local pages the window shows, in this order.
  std::span<const std::string_view> grant_sets;
};

namespace window_grants {
// core:event's default set is granted a second time on its own, which doubles its grants.
inline constexpr std::array<std::string_view, 6> main = {
    "core:default",         "core:event:default", "deep-link:default",
    "notification:default", "opener:default",     "updater:default"};
inline constexpr std::array<std::string_view, 5> upload_settings = {
    "core:default", "core:event:default", "deep-link:default", "notification:default",
    "opener:default"};
}  // namespace window_grants

inline constexpr DeclaredWindow main_window{.label = "main",
                                            .page = "index.html",
                                            .title = "Pelmora",
                                            .width = 1280,
                                            .height = 800,
                                            .grant_sets = window_grants::main};
inline constexpr DeclaredWindow upload_settings_window{
    .label = "upload-settings",
    .page = "upload-settings.html",
    .title = "アップロード設定",
    .width = 520,
    .height = 760,
    .grant_sets = window_grants::upload_settings};

inline constexpr std::array declared_windows = {main_window, upload_settings_window};

}  // namespace pelmora_desktop::app_context
