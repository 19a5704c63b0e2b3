#include "src/token/token_cache.h"

#include <utility>

namespace pelmora_desktop::token {

runtime::Task<TokenResult> cached_token_or_fetch(std::shared_ptr<TokenCache> cache,
                                                 std::chrono::steady_clock::duration ttl,
                                                 TokenFetch fetch) {
  bool had_entry = false;
  {
    auto guard = co_await cache->mutex.lock();
    if (cache->entry) {
      if (cache->clock() - cache->entry->stored_at < ttl) co_return cache->entry->token;
      had_entry = true;
    }
  }

  // No lock while fetching: the fetch waits for the web view and may itself take the other cache.
  TokenResult fetched = co_await fetch();
  if (!fetched) {
    if (fetched.error().kind == TokenError::Kind::NotAuthenticated && had_entry) {
      co_return std::unexpected(TokenError::expired());
    }
    co_return fetched;
  }

  {
    auto guard = co_await cache->mutex.lock();
    cache->entry = CachedToken{*fetched, cache->clock()};
  }
  co_return fetched;
}

}  // namespace pelmora_desktop::token
