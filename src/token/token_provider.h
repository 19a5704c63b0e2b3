#pragma once
// The sign-in token as the upload road asks for it. `get_token` may be called from any runtime
// worker, never from the GTK main thread (the extraction waits for it).

#include <expected>
#include <string>
#include <utility>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::token {

struct TokenError {
  enum class Kind {
    NotAuthenticated,  // nobody is signed in
    Expired,           // a token had been cached, has lapsed, and nobody is signed in now
    Other,             // every other failure, with an English message
  };
  Kind kind = Kind::Other;
  std::string message;  // empty except for `Other`

  static TokenError not_authenticated() { return {Kind::NotAuthenticated, {}}; }
  static TokenError expired() { return {Kind::Expired, {}}; }
  static TokenError other(std::string m) { return {Kind::Other, std::move(m)}; }

  friend bool operator==(const TokenError&, const TokenError&) = default;
};

class TokenProvider {
 public:
  virtual ~TokenProvider() = default;
  // A new, independent task that owns shares of whatever it needs: the caller may drop the
  // provider handle before awaiting it.
  virtual runtime::Task<std::expected<std::string, TokenError>> get_token() = 0;
};

}  // namespace pelmora_desktop::token
