#pragma once
// The token source: obtains the web application's sign-in token from window "main" through two
// short-lived bridge cookies. Runs on runtime workers only, never on the GTK main thread: the
// cookie reads wait for it.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "src/base/runtime/runtime.h"
#include "src/base/url/url.h"
#include "src/token/token_cache.h"
#include "src/token/token_host.h"
#include "src/token/token_provider.h"

namespace pelmora_desktop::token {

inline constexpr std::string_view token_cookie_name = "__pmtoken";
inline constexpr std::string_view error_cookie_name = "__pmtoken_error";
// Key prefix of the sign-in SDK's entries in the web application's local storage.
inline constexpr std::string_view sdk_storage_prefix = "@@auth0spajs@@";

// Defaults are the shell's values; each extraction works on its own copy, which shares the host
// and the cache.
struct TokenSource {
  std::shared_ptr<TokenHost> app;
  std::chrono::steady_clock::duration cache_ttl = std::chrono::seconds(300);
  std::chrono::steady_clock::duration poll_interval = std::chrono::milliseconds(100);
  std::shared_ptr<TokenCache> cache = std::make_shared<TokenCache>();
  std::uint64_t max_attempts = 50;

  // A new task over a copy of this source: answers from the source's cache, else runs one
  // extraction through the web view.
  runtime::Task<TokenResult> extract_token() const;
};

// The outcome of one read of the bridge cookies.
struct BridgeCookieResult {
  struct NotYet {
    bool operator==(const NotYet&) const = default;
  };
  struct Found {
    std::string token;
    bool operator==(const Found&) const = default;
  };
  struct Failed {
    TokenError error;
    bool operator==(const Failed&) const = default;
  };
  std::variant<NotYet, Found, Failed> outcome;
  bool operator==(const BridgeCookieResult&) const = default;
};

// True for an https URL whose host is exactly one of the service's two web domains.
bool is_service_url(const base::Url& url);

// The root of the page's own origin when window "main" shows a service page, else the root of
// the service's web origin.
runtime::Task<std::expected<base::Url, std::string>> resolve_bridge_url(
    std::shared_ptr<TokenWindow> window);

// A bridge cookie counts only when the bridge host set it for itself alone: host-only, on exactly
// that host. A page on a sibling host of the service can set one for the whole domain.
bool is_own_bridge_cookie(const Cookie& cookie, std::string_view bridge_host);

// The cookies with a bridge name that do not count on `bridge_host`, in the order given.
std::vector<Cookie> foreign_bridge_cookies(const std::vector<Cookie>& cookies,
                                           std::string_view bridge_host);

// The first bridge cookie of `bridge_host` itself decides; NotYet when there is none.
BridgeCookieResult parse_token_cookies(const std::vector<Cookie>& cookies,
                                       std::string_view bridge_host);

// Expires both bridge cookies on the page's origin; a dispatch failure is ignored.
void clear_token_bridge_cookies(TokenWindow& window);

std::string token_extraction_script(std::string_view token_cookie, std::string_view error_cookie,
                                    std::string_view storage_prefix);
std::string cookie_clear_script(std::string_view token_cookie, std::string_view error_cookie);

}  // namespace pelmora_desktop::token
