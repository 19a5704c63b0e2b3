/*
 * Checks the text each kind of token error maps to: fixed wording for a missing or expired
 * sign-in, the error's own message otherwise.
 */
#include "src/upload/token_failure.h"

#include <gtest/gtest.h>

namespace pelmora_desktop::upload {
namespace {

TEST(TokenFailure, TokenErrorMessage) {
  EXPECT_EQ(token_error_message(token::TokenError::not_authenticated()), kSignInRequiredText);
  EXPECT_EQ(token_error_message(token::TokenError::expired()), kTokenExpiredText);
  EXPECT_EQ(token_error_message(token::TokenError::other("cookie read failed")),
            "cookie read failed");
}

}  // namespace
}  // namespace pelmora_desktop::upload
