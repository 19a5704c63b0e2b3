#pragma once
// Fakes and helpers of the token tests: a hand-moved clock, a scripted window "main", a capture of
// the two token log targets and the kit's deadline-bound waits for runtime tasks.

#include <gtest/gtest.h>
#include <pelmora/build_settings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/base/log/log.h"
#include "src/base/runtime/runtime.h"
#include "src/token/token_cache.h"
#include "src/token/token_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::token::testing {

using namespace std::chrono_literals;

// Long enough never to fire on a healthy run; it only turns a hang into a failure.
inline constexpr auto kDeadline = 30s;

// The failed answers that the cache and provider tables expect.
inline const TokenResult kNotAuthenticated = std::unexpected(TokenError::not_authenticated());
inline const TokenResult kExpired = std::unexpected(TokenError::expired());
inline const TokenResult kTimedOut =
    std::unexpected(TokenError::other("timed out waiting for cookie token bridge"));

class FakeClock {
 public:
  std::chrono::steady_clock::time_point now() const {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks_->load()));
  }
  void advance(std::chrono::steady_clock::duration d) {
    ticks_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
  }
  MonotonicClock as_clock() const {
    return [ticks = ticks_] {
      return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ticks->load()));
    };
  }

 private:
  // Starts well away from zero so that "stored long ago" readings stay positive.
  std::shared_ptr<std::atomic<std::int64_t>> ticks_ =
      std::make_shared<std::atomic<std::int64_t>>(std::int64_t{1'000'000} * 1'000'000'000);
};

using ::pelmora_desktop::testing::run_task;
using ::pelmora_desktop::testing::wait_for_task;

// Waits on a runtime worker until `done` holds; false after the deadline.
inline runtime::Task<bool> await_condition(std::function<bool()> done) {
  const auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) co_return false;
    co_await runtime::sleep_for(1ms);
  }
  co_return true;
}

using CookieAnswer = std::expected<std::vector<Cookie>, TokenWindowError>;

// A refusal by the web view or its cookie store, as a canned answer.
inline std::unexpected<TokenWindowError> window_failed(std::string message) {
  return std::unexpected(TokenWindowError{TokenWindowError::Code::Failed, std::move(message)});
}

// A cookie that a page of `host` set for itself alone, as the store lists it. The default host is
// the one bridge cookies are read from while window "main" shows no service page.
inline Cookie own_cookie(std::string name, std::string value,
                         std::string host = std::string(build_settings::first_web_domain)) {
  return {.name = std::move(name),
          .value = std::move(value),
          .domain = std::move(host),
          .host_only = true,
          .path = "/"};
}
// A cookie set with a Domain attribute: the store sends it to every host under `domain`.
inline Cookie domain_cookie(std::string name, std::string value,
                            std::string domain = std::string(build_settings::first_web_domain)) {
  Cookie cookie = own_cookie(std::move(name), std::move(value), std::move(domain));
  cookie.host_only = false;
  return cookie;
}

// Window "main" with canned answers; records every call.
class FakeTokenWindow final : public TokenWindow {
 public:
  // 1-based number of the evaluation that the host refuses, with this error.
  std::optional<std::size_t> failing_evaluation;
  TokenWindowError evaluation_error{TokenWindowError::Code::WindowGone, "web view is gone"};
  std::expected<std::string, TokenWindowError> current_url = std::string("about:blank");
  // Runs before each cookie answer, on the reading task.
  std::function<runtime::Task<void>()> before_cookie_answer;
  // When set, every deletion fails with this text (and is still recorded).
  std::optional<std::string> deletion_error;

  void queue_cookie_answer(CookieAnswer answer) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(answer));
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mutex_);
    return scripts_;
  }
  std::vector<std::string> cookie_urls() const {
    std::lock_guard lock(mutex_);
    return cookie_urls_;
  }
  std::vector<Cookie> deleted() const {
    std::lock_guard lock(mutex_);
    return deleted_;
  }

  std::expected<void, TokenWindowError> evaluate_script(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
    if (failing_evaluation && *failing_evaluation == scripts_.size()) {
      return std::unexpected(evaluation_error);
    }
    return {};
  }

  runtime::Task<std::expected<std::string, TokenWindowError>> url() override {
    co_return current_url;
  }

  runtime::Task<CookieAnswer> cookies(std::string url) override {
    if (before_cookie_answer) co_await before_cookie_answer();
    std::lock_guard lock(mutex_);
    cookie_urls_.push_back(std::move(url));
    if (answers_.empty()) co_return std::vector<Cookie>{};
    CookieAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }

  runtime::Task<std::expected<void, TokenWindowError>> delete_cookie(Cookie cookie) override {
    std::expected<void, TokenWindowError> answer;
    {
      std::lock_guard lock(mutex_);
      deleted_.push_back(std::move(cookie));
      if (deletion_error) answer = window_failed(*deletion_error);
    }
    co_return answer;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<CookieAnswer> answers_;
  std::vector<std::string> scripts_;
  std::vector<std::string> cookie_urls_;
  std::vector<Cookie> deleted_;
};

class FakeTokenHost final : public TokenHost {
 public:
  std::shared_ptr<FakeTokenWindow> window = std::make_shared<FakeTokenWindow>();
  std::shared_ptr<TokenWindow> main_window() override { return window; }
};

using ::pelmora_desktop::testing::LogRecord;

// Collects what the two token targets log while it lives.
class LogCapture : public ::pelmora_desktop::testing::LogCapture {
 public:
  LogCapture()
      : ::pelmora_desktop::testing::LogCapture(
            {"pelmora_desktop::token", "pelmora_desktop::token::desktop"}) {}
};

}  // namespace pelmora_desktop::token::testing
