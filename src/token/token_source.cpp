#include "src/token/token_source.h"

#include <fmt/format.h>
#include <pelmora/build_settings.h>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <tuple>
#include <utility>

#include "src/base/log/log.h"
#include "src/base/text/excerpt.h"
#include "src/token/detail/bridge_url.h"

namespace pelmora_desktop::token {
namespace {

constexpr std::string_view kLogTarget = "pelmora_desktop::token";
constexpr std::string_view kDesktopLogTarget = "pelmora_desktop::token::desktop";

// Runs in the top document of window "main", in the page's own script world, and answers only
// through the two cookies. {0}: token cookie, {1}: error cookie, {2}: the SDK's storage prefix.
// Session cookies: the web view's persistent cookie store writes only cookies with a lifetime,
// and the token must never be stored on disk in the clear.
constexpr std::string_view kExtractionTemplate = R"js((function () {
  function writeToken(value) {
    document.cookie = '{0}=' + value + '; path=/; SameSite=Lax';
  }
  function writeError(code) {
    document.cookie = '{1}=' + code + '; path=/; SameSite=Lax';
  }
  try {
    var root = document.querySelector('#app');
    var globals = root?.__vue_app__?.config?.globalProperties;

    var storeToken = globals?.$store?.state?.token;
    if (typeof storeToken === 'string' && storeToken.length >= 1) {
      writeToken(storeToken);
      return;
    }

    var sdk = globals?.$auth0;
    if (sdk !== undefined && sdk !== null && typeof sdk.getAccessTokenSilently === 'function') {
      sdk.getAccessTokenSilently().then(
        function (token) {
          if (token) {
            writeToken(token);
          } else {
            writeError('sdk_no_token');
          }
        },
        function (err) {
          writeError('sdk_error_' + ((err && err.error) || (err && err.message) || 'unknown'));
        });
      return;
    }

    var keys = [];
    if (typeof localStorage !== 'undefined' && localStorage) {
      for (var i = 0; i < localStorage.length; i++) keys.push(localStorage.key(i));
    }
    var key = keys.find(function (k) { return typeof k === 'string' && k.startsWith('{2}'); });
    if (key === undefined) {
      writeError('not_authenticated');
      return;
    }
    var entry;
    try {
      var raw = localStorage.getItem(key);
      entry = raw ? JSON.parse(raw) : null;
    } catch (e) {
      writeError('parse_failed');
      return;
    }
    var accessToken = entry?.body?.access_token;
    if (accessToken) {
      writeToken(accessToken);
    } else {
      writeError('no_access_token');
    }
  } catch (e) {
    writeError('script_error');
  }
})();
)js";

constexpr std::string_view kClearTemplate =
    "document.cookie = '{0}=; path=/; max-age=0'; document.cookie = '{1}=; path=/; max-age=0';";

// Codes of the error cookie that mean nobody is signed in: the first three as whole values, the
// others as prefixes (the SDK's message may follow).
constexpr std::array<std::string_view, 3> kSignedOutCodes = {"sdk_no_token", "no_access_token",
                                                             "not_authenticated"};
constexpr std::array<std::string_view, 3> kSignedOutPrefixes = {
    "sdk_error_login_required", "sdk_error_missing_refresh_token", "sdk_error_invalid_grant"};

bool is_bridge_name(std::string_view name) {
  return name == token_cookie_name || name == error_cookie_name;
}

bool means_signed_out(std::string_view code) {
  return std::find(kSignedOutCodes.begin(), kSignedOutCodes.end(), code) != kSignedOutCodes.end() ||
         std::any_of(kSignedOutPrefixes.begin(), kSignedOutPrefixes.end(),
                     [code](std::string_view prefix) { return code.starts_with(prefix); });
}

// Replaces each "{i}" by the i-th value; the values are our own constants, never page input.
std::string fill_template(std::string_view text, std::initializer_list<std::string_view> values) {
  std::string out(text);
  std::size_t index = 0;
  for (std::string_view value : values) {
    const std::string marker = "{" + std::to_string(index++) + "}";
    for (auto at = out.find(marker); at != std::string::npos;
         at = out.find(marker, at + value.size())) {
      out.replace(at, marker.size(), value);
    }
  }
  return out;
}

std::uint64_t whole_milliseconds(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Steps after the script was dispatched, up to (not including) the final clear.
runtime::Task<TokenResult> poll_bridge(TokenSource source, std::shared_ptr<TokenWindow> window) {
  auto bridge = co_await resolve_bridge_url(window);
  if (!bridge) co_return std::unexpected(TokenError::other(std::move(bridge.error())));
  const std::string bridge_url = bridge->serialize();
  const std::string bridge_host = bridge->host.value_or("");

  const auto log = log::logger(kLogTarget);
  for (std::uint64_t attempt = 0;;) {
    if (attempt >= source.max_attempts) {
      log->warn("Token extraction: timed out after {} attempts ({}ms)", source.max_attempts,
                whole_milliseconds(source.poll_interval) * source.max_attempts);
      co_return std::unexpected(TokenError::other("timed out waiting for cookie token bridge"));
    }
    ++attempt;
    co_await runtime::sleep_for(source.poll_interval);

    auto cookies = co_await window->cookies(bridge_url);
    if (!cookies) {
      co_return std::unexpected(TokenError::other(
          fmt::format("failed to read bridge cookies: {}", cookies.error().message)));
    }
    // A foreign bridge cookie may have been planted to hand us someone else's token. The
    // page-side clear cannot reach a domain cookie, so it would stay across clears and restarts.
    std::vector<Cookie> foreign_cookies = foreign_bridge_cookies(*cookies, bridge_host);
    for (Cookie& foreign : foreign_cookies) {
      log->warn("Token extraction: ignored a {} cookie of {} ({})", foreign.name, foreign.domain,
                foreign.host_only ? "host-only" : "domain cookie");
      auto deleting = window->delete_cookie(std::move(foreign));
      if (auto deleted = co_await std::move(deleting); !deleted) {
        log->warn("Token extraction: could not delete a foreign bridge cookie: {}",
                  deleted.error().message);
      }
    }
    BridgeCookieResult read = parse_token_cookies(*cookies, bridge_host);
    if (std::holds_alternative<BridgeCookieResult::NotYet>(read.outcome)) continue;

    log->debug("Token extraction: bridge resolved on attempt {}", attempt);
    if (auto* found = std::get_if<BridgeCookieResult::Found>(&read.outcome)) {
      co_return std::move(found->token);
    }
    co_return std::unexpected(std::get<BridgeCookieResult::Failed>(read.outcome).error);
  }
}

// Clears the bridge cookies of `window` when it goes out of scope.
class ClearAtExit {
 public:
  explicit ClearAtExit(std::shared_ptr<TokenWindow> window) : window_(std::move(window)) {}
  ClearAtExit(const ClearAtExit&) = delete;
  ClearAtExit& operator=(const ClearAtExit&) = delete;
  ~ClearAtExit() { clear_token_bridge_cookies(*window_); }

 private:
  std::shared_ptr<TokenWindow> window_;
};

// The fetch step of the source's cache: one extraction through the web view.
runtime::Task<TokenResult> extract_through_web_view(TokenSource source) {
  const auto log = log::logger(kDesktopLogTarget);
  log->debug("Token extraction: starting");

  std::shared_ptr<TokenWindow> window = source.app ? source.app->main_window() : nullptr;
  if (!window) co_return std::unexpected(TokenError::other("missing `main` window"));

  clear_token_bridge_cookies(*window);
  auto dispatched = window->evaluate_script(
      token_extraction_script(token_cookie_name, error_cookie_name, sdk_storage_prefix));
  if (!dispatched) {
    log->warn("Token extraction: JS eval failed: {}", dispatched.error().message);
    co_return std::unexpected(TokenError::other(
        fmt::format("failed to run token extraction script: {}", dispatched.error().message)));
  }
  log->debug("Token extraction: JS eval dispatched, polling cookies");

  // The final clear, also when the task is cancelled while it polls: session cookies never lapse.
  ClearAtExit clear_at_exit(window);
  co_return co_await poll_bridge(source, window);
}

}  // namespace

namespace detail {

std::expected<base::Url, std::string> bridge_url_for(
    const std::expected<std::string, TokenWindowError>& current, std::string_view web_origin) {
  if (current) {
    if (auto parsed = base::parse_url(*current); parsed && is_service_url(*parsed)) {
      parsed->path = "/";
      parsed->query.reset();
      parsed->fragment.reset();
      return *parsed;
    }
  }
  auto fallback = base::parse_url(std::string(web_origin) + "/");
  if (!fallback) {
    return std::unexpected(fmt::format("invalid bridge URL: {}", fallback.error().message));
  }
  return *fallback;
}

}  // namespace detail

runtime::Task<TokenResult> TokenSource::extract_token() const {
  TokenSource source = *this;
  auto cache = source.cache;
  const auto ttl = source.cache_ttl;
  return cached_token_or_fetch(std::move(cache), ttl, [source = std::move(source)]() {
    return extract_through_web_view(source);
  });
}

bool is_service_url(const base::Url& url) {
  return url.scheme == "https" && url.host &&
         (*url.host == build_settings::first_web_domain ||
          *url.host == build_settings::second_web_domain);
}

runtime::Task<std::expected<base::Url, std::string>> resolve_bridge_url(
    std::shared_ptr<TokenWindow> window) {
  // A failed read of the current URL falls back to the service's web origin.
  auto current = co_await window->url();
  co_return detail::bridge_url_for(current, build_settings::web_origin);
}

bool is_own_bridge_cookie(const Cookie& cookie, std::string_view bridge_host) {
  return cookie.host_only && cookie.domain == bridge_host;
}

std::vector<Cookie> foreign_bridge_cookies(const std::vector<Cookie>& cookies,
                                           std::string_view bridge_host) {
  std::vector<Cookie> foreign;
  for (const Cookie& cookie : cookies) {
    if (is_bridge_name(cookie.name) && !is_own_bridge_cookie(cookie, bridge_host)) {
      foreign.push_back(cookie);
    }
  }
  return foreign;
}

BridgeCookieResult parse_token_cookies(const std::vector<Cookie>& cookies,
                                       std::string_view bridge_host) {
  for (const Cookie& cookie : cookies) {
    if (!is_own_bridge_cookie(cookie, bridge_host)) continue;
    if (cookie.name == token_cookie_name) return {BridgeCookieResult::Found{cookie.value}};
    if (cookie.name == error_cookie_name) {
      if (means_signed_out(cookie.value)) {
        return {BridgeCookieResult::Failed{TokenError::not_authenticated()}};
      }
      // The web application's text reaches the failed notifications: shown as other server text.
      return {BridgeCookieResult::Failed{TokenError::other(
          fmt::format("token extraction bridge failed: {}", base::excerpt(cookie.value)))}};
    }
  }
  return {BridgeCookieResult::NotYet{}};
}

void clear_token_bridge_cookies(TokenWindow& window) {
  // Nothing to do about a failed dispatch: it fails only once the window is gone, and session
  // cookies do not outlive the program.
  std::ignore = window.evaluate_script(cookie_clear_script(token_cookie_name, error_cookie_name));
}

std::string token_extraction_script(std::string_view token_cookie, std::string_view error_cookie,
                                    std::string_view storage_prefix) {
  return fill_template(kExtractionTemplate, {token_cookie, error_cookie, storage_prefix});
}

std::string cookie_clear_script(std::string_view token_cookie, std::string_view error_cookie) {
  return fill_template(kClearTemplate, {token_cookie, error_cookie});
}

}  // namespace pelmora_desktop::token
