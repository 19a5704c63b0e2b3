#pragma once
// The content-security policy of local HTML pages: fresh nonces for the placeholders of a page and
// its stored digests, added to the configured policy. Stateless: any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/app_configuration.h"
#include "config/asset_table.h"
#include "src/base/random/random.h"

namespace pelmora_desktop::app_context {

// Written into the stored pages wherever a nonce belongs; replaced in every response.
inline constexpr std::string_view style_nonce_placeholder = "__PELMORA_STYLE_NONCE__";
inline constexpr std::string_view script_nonce_placeholder = "__PELMORA_SCRIPT_NONCE__";

// A nonce's digits: the 8 bytes read as an unsigned little-endian number, in decimal.
std::string nonce_digits(std::span<const std::uint8_t, 8> bytes);

struct PolicyApplied {
  std::string body;
  std::optional<std::string> header;  // the "Content-Security-Policy" value
};

// For a found key ending in ".html": decodes the page as UTF-8 (lossy), replaces each nonce
// placeholder by a fresh nonce and extends script-src/style-src with nonces and digests.
PolicyApplied apply_content_policy(const SecuritySettings& security, const AssetSource& assets,
                                   std::string_view key, std::string_view page,
                                   const base::RandomBytes& random = base::random_bytes);

}  // namespace pelmora_desktop::app_context
