/*
 * Gives the user's text for a token failure: two kinds have fixed wording and drop the error's own
 * message, the third passes it through.
 */
#include "src/upload/token_failure.h"

namespace pelmora_desktop::upload {

std::string token_error_message(const token::TokenError& error) {
  switch (error.kind) {
    case token::TokenError::Kind::NotAuthenticated:
      return std::string(kSignInRequiredText);
    case token::TokenError::Kind::Expired:
      return std::string(kTokenExpiredText);
    case token::TokenError::Kind::Other:
      break;
  }
  return error.message;
}

}  // namespace pelmora_desktop::upload
