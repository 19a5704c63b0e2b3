/*
 * Drives the provider through a fake window and a hand-moved clock to pin down how its own cache
 * and the token source's cache work together. A call asks the provider's cache first, then the
 * source's, and runs an extraction if both miss; a success is stored in both on the way back. The
 * table cases share one fixture across their steps, so an entry stored by one step decides what
 * the next one sees.
 */
#include "src/token/desktop_token_provider.h"

#include <gtest/gtest.h>

#include "tests/unit/token/token_test_fixtures.h"

namespace pelmora_desktop::token {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeTokenHost;
using testing::kExpired;
using testing::kNotAuthenticated;
using testing::kTimedOut;
using testing::run_task;

const std::vector<Cookie> kSignedIn = {testing::own_cookie("__pmtoken", "token-1")};
const std::vector<Cookie> kSignedInAgain = {testing::own_cookie("__pmtoken", "token-2")};
const std::vector<Cookie> kSignedOut = {
    testing::own_cookie("__pmtoken_error", "not_authenticated")};

// Both caches on one fake clock, as in the shell (one monotonic clock per process).
struct ProviderFixture {
  // Members are initialised in declaration order: the clock must come before the caches that take
  // it, and host and caches before the provider built from them.
  FakeClock clock;
  std::shared_ptr<FakeTokenHost> host = std::make_shared<FakeTokenHost>();
  std::shared_ptr<TokenCache> source_cache = std::make_shared<TokenCache>(clock.as_clock());
  std::shared_ptr<TokenCache> provider_cache = std::make_shared<TokenCache>(clock.as_clock());
  // Three attempts at 1ms let a step without a page answer end quickly in a timeout. Both
  // lifetimes are 300s, so entries stored by the same call lapse together.
  std::shared_ptr<TokenProvider> provider = std::make_shared<DesktopTokenProvider>(
      std::make_shared<TokenSource>(TokenSource{.app = host,
                                                .cache_ttl = 300s,
                                                .poll_interval = 1ms,
                                                .cache = source_cache,
                                                .max_attempts = 3}),
      provider_cache, 300s);

  // An empty result means the task gave no answer; it becomes an error that callers can compare,
  // since a fatal ASSERT cannot be used in a function that returns a value.
  TokenResult get() {
    auto result = run_task([p = provider]() { return p->get_token(); });
    EXPECT_TRUE(result.has_value());
    return result.value_or(std::unexpected(TokenError::other("task lost")));
  }
  // A dispatched extraction runs three scripts: clear, extract, clear. Six recorded scripts thus
  // mean two extractions.
  std::size_t extractions() const { return host->window->scripts().size() / 3; }
};

// One behaviour over a sequence of calls: each step moves the clock, sets what the page answers
// and checks the outcome and whether the web view was asked.
struct Step {
  std::chrono::seconds advance;
  std::optional<std::vector<Cookie>> page;  // what the next read finds; none: nothing ever
  TokenResult expected;
  std::size_t extractions_so_far;
};

struct ProviderCase {
  const char* name;
  std::vector<Step> steps;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the type's namespace;
// without it a failing parameter is printed as raw bytes.
void PrintTo(const ProviderCase& c, std::ostream* os) {
  *os << c.name;
}

class ProviderSequence : public ::testing::TestWithParam<ProviderCase> {};

TEST_P(ProviderSequence, CachesAcrossCalls) {
  ProviderFixture f;
  int index = 0;
  for (const Step& step : GetParam().steps) {
    SCOPED_TRACE(::testing::Message() << "step " << index++);
    f.clock.advance(step.advance);
    if (step.page) f.host->window->queue_cookie_answer(*step.page);
    EXPECT_EQ(f.get(), step.expected);
    EXPECT_EQ(f.extractions(), step.extractions_so_far);
  }
}

const TokenResult kToken1 = std::string("token-1");
const TokenResult kToken2 = std::string("token-2");

// In signed_out_after_lapse_stays_expired, token-1 is stored at 0s and has lapsed at 300s. The
// signed-out reads at 300s and 1300s leave that entry in place, so both report expired. token-2 is
// stored at 1300s and still answers at 1599s, aged 299s.
const ProviderCase kProviderCases[] = {
    {"second_call_within_ttl_uses_the_cache",
     {{0s, kSignedIn, kToken1, 1}, {299s, std::nullopt, kToken1, 1}}},
    {"entry_of_exactly_ttl_extracts_again",
     {{0s, kSignedIn, kToken1, 1},
      {300s, kSignedInAgain, kToken2, 2},
      {299s, std::nullopt, kToken2, 2}}},
    {"signed_out_from_the_start",
     {{0s, kSignedOut, kNotAuthenticated, 1}, {0s, kSignedOut, kNotAuthenticated, 2}}},
    {"signed_out_after_lapse_stays_expired",
     {{0s, kSignedIn, kToken1, 1},
      {300s, kSignedOut, kExpired, 2},
      {1000s, kSignedOut, kExpired, 3},
      {0s, kSignedInAgain, kToken2, 4},
      {299s, std::nullopt, kToken2, 4}}},
    {"failure_after_lapse_is_not_expired",
     {{0s, kSignedIn, kToken1, 1},
      {301s, std::nullopt, kTimedOut, 2},
      {0s, kSignedOut, kExpired, 3}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ProviderSequence, ::testing::ValuesIn(kProviderCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DesktopTokenProvider, SuccessIsStoredInBothCaches) {
  ProviderFixture f;
  f.host->window->queue_cookie_answer(kSignedIn);
  f.clock.advance(5s);
  ASSERT_EQ(f.get(), kToken1);
  ASSERT_TRUE(f.source_cache->entry && f.provider_cache->entry);
  EXPECT_EQ(f.source_cache->entry->token, "token-1");
  EXPECT_EQ(f.provider_cache->entry->token, "token-1");
  EXPECT_EQ(f.provider_cache->entry->stored_at, f.clock.now());
}

// The provider's cache missed but another call already refreshed the source's: no web view.
TEST(DesktopTokenProvider, FreshSourceEntryAnswersAProviderMiss) {
  ProviderFixture f;
  // The provider stamps its copy with the current time, not with the source's 20s old stamp, so
  // the token can be served until almost 320s after the source stored it.
  f.source_cache->entry = CachedToken{"from-other-call", f.clock.now() - 20s};
  EXPECT_EQ(f.get(), TokenResult("from-other-call"));
  EXPECT_EQ(f.extractions(), 0u);
  ASSERT_TRUE(f.provider_cache->entry);
  EXPECT_EQ(f.provider_cache->entry->token, "from-other-call");
  EXPECT_EQ(f.provider_cache->entry->stored_at, f.clock.now());
}

// While the web view is being read neither cache may be locked: the read takes both locks itself
// and would wait forever otherwise.
TEST(DesktopTokenProvider, NoCacheLockIsHeldDuringExtraction) {
  ProviderFixture f;
  f.host->window->before_cookie_answer = [provider_cache = f.provider_cache,
                                          source_cache = f.source_cache]() -> runtime::Task<void> {
    // The inner coroutine gets the caches as parameters because those are copied into its frame;
    // captures stay in the lambda object, which may be gone when the coroutine resumes. Each lock
    // is dropped at the end of its own block.
    return [](std::shared_ptr<TokenCache> a, std::shared_ptr<TokenCache> b) -> runtime::Task<void> {
      { auto guard = co_await a->mutex.lock(); }
      { auto guard = co_await b->mutex.lock(); }
    }(provider_cache, source_cache);
  };
  f.host->window->queue_cookie_answer(kSignedIn);
  EXPECT_EQ(f.get(), kToken1);
}

TEST(DesktopTokenProvider, TaskOutlivesTheProviderHandle) {
  auto host = std::make_shared<FakeTokenHost>();
  host->window->queue_cookie_answer(kSignedIn);
  auto provider = create_token_provider(TokenSource{.app = host, .poll_interval = 1ms}, 300s);
  auto result = run_task([provider]() mutable {
    auto task = provider->get_token();
    provider.reset();
    return task;
  });
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, kToken1);
}

}  // namespace
}  // namespace pelmora_desktop::token
