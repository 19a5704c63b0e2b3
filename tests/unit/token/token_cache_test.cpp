/*
 * Pins down the rule by which cached_token_or_fetch answers from a TokenCache or calls the fetch
 * it is given. An entry younger than the lifetime answers alone; otherwise the fetch runs with the
 * lock released, and a success replaces the entry. Failures leave the cache as it was, and a
 * signed-out answer becomes expired if a lapsed entry is present. The table covers one call at a
 * time on a fake clock; the remaining tests cover overlapping fetches and a fetch that locks the
 * cache itself.
 */
#include "src/token/token_cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/unit/token/token_test_fixtures.h"

namespace pelmora_desktop::token {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::kExpired;
using testing::kNotAuthenticated;
using testing::kTimedOut;
using testing::run_task;

constexpr auto kTtl = std::chrono::steady_clock::duration(300s);
// How long each fetch takes on the fake clock: the entry must be stamped when it is stored.
constexpr auto kFetchTime = 7s;

struct CacheCase {
  const char* name;
  // Held in the clock's own unit so that 300s - 1ns can be written; whole seconds could not hold
  // it.
  std::optional<std::chrono::steady_clock::duration> entry_age;  // none: empty cache
  // Given even where no fetch should run: a wrong call then shows up as new-token in the answer.
  TokenResult fetch_result;
  TokenResult expected;
  bool fetch_runs;
  std::optional<std::string> entry_after;  // token held afterwards
  bool entry_restamped;                    // stored_at moved to the end of the fetch
};
void PrintTo(const CacheCase& c, std::ostream* os) {
  *os << c.name;
}

class CachingRule : public ::testing::TestWithParam<CacheCase> {};

TEST_P(CachingRule, AnswersStoresOrFails) {
  const CacheCase& c = GetParam();
  FakeClock clock;
  auto cache = std::make_shared<TokenCache>(clock.as_clock());
  const auto old_stamp = clock.now() - c.entry_age.value_or(0s);
  if (c.entry_age) cache->entry = CachedToken{"old-token", old_stamp};

  auto fetches = std::make_shared<std::atomic<int>>(0);
  auto result = run_task([&, fetches]() {
    return cached_token_or_fetch(cache, kTtl, [&, fetches]() -> runtime::Task<TokenResult> {
      return [](FakeClock clock, std::shared_ptr<std::atomic<int>> fetches,
                TokenResult answer) -> runtime::Task<TokenResult> {
        ++*fetches;
        clock.advance(kFetchTime);
        co_return answer;
      }(clock, fetches, c.fetch_result);
    });
  });

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, c.expected);
  EXPECT_EQ(fetches->load(), c.fetch_runs ? 1 : 0);
  // Fatal on a mismatch, because the checks below read both optionals once the cache holds an
  // entry.
  ASSERT_EQ(cache->entry.has_value(), c.entry_after.has_value());
  if (cache->entry) {
    EXPECT_EQ(cache->entry->token, *c.entry_after);
    // For an entry aged 301s, a kept stamp lies 301s before the start of the call and a new one 7s
    // after it.
    EXPECT_EQ(cache->entry->stored_at, c.entry_restamped ? clock.now() : old_stamp);
  }
}

const TokenResult kNew = std::string("new-token");
const TokenResult kOld = std::string("old-token");

// The lifetime is exclusive: an entry aged 300s - 1ns answers, one aged 300s is fetched again. Of
// the errors, not-authenticated is the one that changes, and just when an entry exists: with one
// aged 301s it becomes expired, with an empty cache it passes unchanged.
const CacheCase kCacheCases[] = {
    {"empty_cache_fetches_and_stores", std::nullopt, kNew, kNew, true, "new-token", true},
    {"fresh_entry_answers_alone", 0s, kNew, kOld, false, "old-token", false},
    {"entry_just_under_ttl_answers", 300s - 1ns, kNew, kOld, false, "old-token", false},
    {"entry_of_exactly_ttl_has_lapsed", 300s, kNew, kNew, true, "new-token", true},
    {"lapsed_entry_replaced_on_success", 301s, kNew, kNew, true, "new-token", true},
    {"signed_out_with_empty_cache", std::nullopt, kNotAuthenticated, kNotAuthenticated, true,
     std::nullopt, false},
    {"signed_out_after_lapse_is_expired", 301s, kNotAuthenticated, kExpired, true, "old-token",
     false},
    {"other_error_after_lapse_passes_unchanged", 400s, kTimedOut, kTimedOut, true, "old-token",
     false},
    {"other_error_with_empty_cache", std::nullopt, kTimedOut, kTimedOut, true, std::nullopt, false},
    {"expired_from_below_passes_unchanged", 301s, kExpired, kExpired, true, "old-token", false},
    {"expired_from_below_with_empty_cache", std::nullopt, kExpired, kExpired, true, std::nullopt,
     false},
};

INSTANTIATE_TEST_SUITE_P(Cases, CachingRule, ::testing::ValuesIn(kCacheCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two misses at once both fetch; each success replaces the entry, so the later store wins.
TEST(CachingRuleConcurrency, TwoMissesBothFetchAndLaterStoreWins) {
  FakeClock clock;
  auto cache = std::make_shared<TokenCache>(clock.as_clock());
  auto started = std::make_shared<std::atomic<int>>(0);

  auto fetch = [cache, started]() -> runtime::Task<TokenResult> {
    return [](std::shared_ptr<TokenCache> cache,
              std::shared_ptr<std::atomic<int>> started) -> runtime::Task<TokenResult> {
      // The atomic increment gives each fetch its own number, 1 or 2, whichever task gets here
      // first; the number picks its role below.
      const int number = ++*started;
      // Hold both fetches open until each has started: neither may have answered the other.
      // A lambda written inside a co_await expression is destroyed twice by g++ 12: name it.
      const std::function<bool()> both_started = [started] { return started->load() == 2; };
      if (!co_await testing::await_condition(both_started)) {
        co_return std::unexpected(TokenError::other("second fetch never started"));
      }
      if (number == 1) co_return std::string("first");
      // The second one finishes only after the first has stored its token.
      const auto limit = std::chrono::steady_clock::now() + testing::kDeadline;
      // Polls the entry under the lock, but gives the lock up before sleeping, since the first
      // call needs it to store its token.
      for (bool stored = false; !stored;) {
        {
          auto guard = co_await cache->mutex.lock();
          stored = cache->entry.has_value();
        }
        // The real clock bounds the wait, since nothing moves the fake one here; a missing store
        // ends in an error instead of an endless loop.
        if (std::chrono::steady_clock::now() > limit) {
          co_return std::unexpected(TokenError::other("first never stored"));
        }
        if (!stored) co_await runtime::sleep_for(1ms);
      }
      co_return std::string("second");
    }(cache, started);
  };

  auto one = runtime::spawn([cache, fetch]() { return cached_token_or_fetch(cache, kTtl, fetch); });
  auto two = runtime::spawn([cache, fetch]() { return cached_token_or_fetch(cache, kTtl, fetch); });
  std::vector<TokenResult> answers;
  for (auto* handle : {&one, &two}) {
    auto result = testing::wait_for_task(*handle);
    ASSERT_TRUE(result.has_value());
    answers.push_back(*result);
  }
  // Either task may have drawn number 1, so the order of the answers is open.
  EXPECT_THAT(answers,
              ::testing::UnorderedElementsAre(TokenResult("first"), TokenResult("second")));
  EXPECT_EQ(started->load(), 2);
  ASSERT_TRUE(cache->entry.has_value());
  EXPECT_EQ(cache->entry->token, "second");
}

// A fetch that takes the same cache's lock would wait forever if the rule held it meanwhile.
TEST(CachingRuleConcurrency, NoLockIsHeldWhileFetching) {
  FakeClock clock;
  auto cache = std::make_shared<TokenCache>(clock.as_clock());
  // Aged 301s against a lifetime of 300s, so the call must fetch.
  cache->entry = CachedToken{"lapsed", clock.now() - 301s};

  auto result = run_task([cache]() {
    return cached_token_or_fetch(cache, kTtl, [cache]() -> runtime::Task<TokenResult> {
      return [](std::shared_ptr<TokenCache> cache) -> runtime::Task<TokenResult> {
        // The guard is destroyed when the coroutine body ends, before the caller resumes, so the
        // lock is free again when the rule stores the token.
        auto guard = co_await cache->mutex.lock();
        co_return std::string("fetched");
      }(cache);
    });
  });

  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(*result, TokenResult("fetched"));
}

}  // namespace
}  // namespace pelmora_desktop::token
