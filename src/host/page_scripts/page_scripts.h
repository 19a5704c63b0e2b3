#pragma once
// The host's own page-side scripts, embedded when the program is built. Constant texts: any thread.

#include <string_view>

#include <pelmora/host_page_script_texts.h>

namespace pelmora_desktop::host::page {

// The host's end of the bridge, for its isolated script world. Holds "__PELMORA_INVOKE_KEY__"
// once, to be replaced by the key as a JSON string.
inline constexpr std::string_view bridge_script = detail::bridge_text;
inline constexpr std::string_view invoke_key_placeholder = "__PELMORA_INVOKE_KEY__";

// Defines the page's window label; runs before the page API scripts. Holds
// "__PELMORA_WINDOW_LABEL_VALUE__" once, to be replaced by the label as a JSON string.
inline constexpr std::string_view window_label_script = detail::window_label_text;
inline constexpr std::string_view window_label_placeholder = "__PELMORA_WINDOW_LABEL_VALUE__";

// The link opener's page-side link handling; runs after the page API scripts.
inline constexpr std::string_view link_handling_script = detail::link_handling_text;

}  // namespace pelmora_desktop::host::page
