/*
 * Joins the shared cache rule to the token source: a miss here falls through to the source's own
 * cache, and only a miss there runs the web view script.
 */
#include "src/token/desktop_token_provider.h"

#include <utility>

namespace pelmora_desktop::token {

DesktopTokenProvider::DesktopTokenProvider(std::shared_ptr<TokenSource> source,
                                           std::shared_ptr<TokenCache> cache,
                                           std::chrono::steady_clock::duration cache_ttl)
    : source_(std::move(source)), cache_(std::move(cache)), cache_ttl_(cache_ttl) {}

// Not a coroutine itself, so the members are read during this call and never once the task runs.
runtime::Task<TokenResult> DesktopTokenProvider::get_token() {
  // The task keeps its own shares, so it outlives a provider that its caller let go of.
  return cached_token_or_fetch(cache_, cache_ttl_,
                               [source = source_]() { return source->extract_token(); });
}

std::shared_ptr<TokenProvider> create_token_provider(
    TokenSource source, std::chrono::steady_clock::duration cache_ttl) {
  // Each layer stamps a token when it stores it, so ages add up: with 300 seconds in both, one
  // taken from the source's cache at 299 can be served here until almost 600.
  return std::make_shared<DesktopTokenProvider>(std::make_shared<TokenSource>(std::move(source)),
                                                std::make_shared<TokenCache>(), cache_ttl);
}

}  // namespace pelmora_desktop::token
