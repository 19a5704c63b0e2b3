#pragma once
// The shell's token provider: a 300-second cache in front of the token source. `get_token` may be
// called from any runtime worker, never from the GTK main thread.

#include <chrono>
#include <memory>

#include "src/base/runtime/runtime.h"
#include "src/token/token_cache.h"
#include "src/token/token_provider.h"
#include "src/token/token_source.h"

namespace pelmora_desktop::token {

class DesktopTokenProvider final : public TokenProvider {
 public:
  DesktopTokenProvider(std::shared_ptr<TokenSource> source, std::shared_ptr<TokenCache> cache,
                       std::chrono::steady_clock::duration cache_ttl);

  // Tests only the provider's cache; on a miss asks the source, which tests its own.
  runtime::Task<TokenResult> get_token() override;

 private:
  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<TokenCache> cache_;
  std::chrono::steady_clock::duration cache_ttl_;
};

// The provider with a new, empty cache of its own (separate from the source's).
std::shared_ptr<TokenProvider> create_token_provider(TokenSource source,
                                                     std::chrono::steady_clock::duration cache_ttl);

}  // namespace pelmora_desktop::token
