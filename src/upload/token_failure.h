#pragma once
// What the user is told when an upload run cannot get a sign-in token. Pure: any thread.

#include <string>
#include <string_view>

#include "src/token/token_provider.h"

namespace pelmora_desktop::upload {

// The user texts of the two token failures. The dialog flow recognises them by exact comparison
// to decide on the sign-in prompt.
inline constexpr std::string_view kSignInRequiredText = "ログインが必要です";
inline constexpr std::string_view kTokenExpiredText = "トークンの有効期限が切れました";

// One of the two texts above, or the failure's own message.
std::string token_error_message(const token::TokenError& error);

}  // namespace pelmora_desktop::upload
