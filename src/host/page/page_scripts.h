#pragma once
// The host's page-side scripts, embedded when the program is built. Constant texts: any thread.

#include <array>
#include <string_view>

#include <pelmora/host_page_script_texts.h>

namespace pelmora_desktop::host::page {

// The host's end of the bridge, for its isolated script world. Holds "__PELMORA_INVOKE_KEY__"
// once, to be replaced by the key as a JSON string.
inline constexpr std::string_view bridge_script = detail::bridge_text;
inline constexpr std::string_view invoke_key_placeholder = "__PELMORA_INVOKE_KEY__";

// host_api_global, then the namespaces deepLink, dialog, log, notification, opener and updater,
// in the order pages run them.
inline constexpr std::array<std::string_view, 7> global_api_scripts = {
    detail::api_global_text,  detail::api_deep_link_text,    detail::api_dialog_text,
    detail::api_log_text,     detail::api_notification_text, detail::api_opener_text,
    detail::api_updater_text,
};

// The link opener's page-side link handling; runs after the API scripts.
inline constexpr std::string_view link_handling_script = detail::link_handling_text;

}  // namespace pelmora_desktop::host::page
