#pragma once
// Content types by leading byte signatures (images, audio, video, fonts, documents, archives,
// executables, HTML, XML, shell scripts). Pure function: any thread.

#include <optional>
#include <string_view>

namespace pelmora_desktop::app_context {

// The type the bytes announce, or nullopt when no signature matches.
std::optional<std::string_view> sniff_content_type(std::string_view bytes);

}  // namespace pelmora_desktop::app_context
