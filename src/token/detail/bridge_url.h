#pragma once
// Internal to the token source: the bridge URL worked out from the web view's answer and a given
// web origin, so that tests can feed an origin the build would refuse. Any thread.

#include <expected>
#include <string>
#include <string_view>

#include "src/base/url/url.h"
#include "src/token/token_host.h"

namespace pelmora_desktop::token::detail {

std::expected<base::Url, std::string> bridge_url_for(
    const std::expected<std::string, TokenWindowError>& current, std::string_view web_origin);

}  // namespace pelmora_desktop::token::detail
