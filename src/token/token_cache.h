#pragma once
// The 300-second token caches and the rule that reads and fills them. Any runtime worker may call
// `cached_token_or_fetch`; never the GTK main thread, since the fetch may wait for it.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "src/base/runtime/runtime.h"
#include "src/token/token_provider.h"

namespace pelmora_desktop::token {

// A monotonic clock reading; injectable so that tests can move time by hand. Must be callable from
// any thread.
using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

struct CachedToken {
  std::string token;  // exactly as obtained; never parsed or validated
  std::chrono::steady_clock::time_point stored_at;
};

// An entry is only ever replaced whole, never removed. Shared through a std::shared_ptr.
struct TokenCache {
  TokenCache() : TokenCache(std::chrono::steady_clock::now) {}
  explicit TokenCache(MonotonicClock clock_) : clock(std::move(clock_)) {}

  const MonotonicClock clock;        // the clock `stored_at` is read from
  runtime::AsyncMutex mutex;         // held only to test and copy, or to store
  std::optional<CachedToken> entry;  // guarded by `mutex`
};

using TokenResult = std::expected<std::string, TokenError>;
using TokenFetch = std::move_only_function<runtime::Task<TokenResult>()>;

// Answers from `cache` when its entry is younger than `ttl`; otherwise runs `fetch` with no lock
// held, stores a success, and turns a not-authenticated failure into `Expired` when a lapsed entry
// was there. A failed fetch leaves the cache as it was.
runtime::Task<TokenResult> cached_token_or_fetch(std::shared_ptr<TokenCache> cache,
                                                 std::chrono::steady_clock::duration ttl,
                                                 TokenFetch fetch);

}  // namespace pelmora_desktop::token
