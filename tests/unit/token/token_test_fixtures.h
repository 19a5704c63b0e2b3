#pragma once
// Fakes and helpers of the token tests: a hand-moved clock, a scripted window "main", a capture of
// the two token log targets and a deadline-bound runner for runtime tasks.

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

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
#include <thread>
#include <vector>

#include "src/base/log/log.h"
#include "src/base/runtime/runtime.h"
#include "src/token/token_cache.h"
#include "src/token/token_host.h"

namespace pelmora_desktop::token::testing {

using namespace std::chrono_literals;

// Long enough never to fire on a healthy run; it only turns a hang into a failure.
inline constexpr auto kDeadline = 30s;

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

// Waits from the test thread for a spawned task, failing instead of hanging.
template <class Handle>
auto finish(Handle& handle) {
  const auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (!handle.finished()) {
    if (std::chrono::steady_clock::now() > limit) {
      handle.cancel();
      ADD_FAILURE() << "task did not finish before the deadline";
      return decltype(handle.wait()){};
    }
    std::this_thread::sleep_for(1ms);
  }
  return handle.wait();
}

// Runs the task on the runtime and waits for it from the test thread.
template <class MakeTask>
auto run_task(MakeTask make_task) {
  auto handle = runtime::spawn(std::move(make_task));
  return finish(handle);
}

// Waits on a runtime worker until `done` holds; false after the deadline.
inline runtime::Task<bool> await_condition(std::function<bool()> done) {
  const auto limit = std::chrono::steady_clock::now() + kDeadline;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) co_return false;
    co_await runtime::sleep_for(1ms);
  }
  co_return true;
}

using CookieAnswer = std::expected<std::vector<Cookie>, std::string>;

// Window "main" with canned answers; records every call.
class FakeTokenWindow final : public TokenWindow {
 public:
  // 1-based number of the evaluation that the host refuses, with this error text.
  std::optional<std::size_t> failing_evaluation;
  std::string evaluation_error = "web view is gone";
  std::expected<std::string, std::string> current_url = std::string("about:blank");
  // Runs before each cookie answer, on the reading task.
  std::function<runtime::Task<void>()> before_cookie_answer;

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

  std::expected<void, std::string> evaluate_script(std::string script) override {
    std::lock_guard lock(mutex_);
    scripts_.push_back(std::move(script));
    if (failing_evaluation && *failing_evaluation == scripts_.size()) {
      return std::unexpected(evaluation_error);
    }
    return {};
  }

  runtime::Task<std::expected<std::string, std::string>> url() override { co_return current_url; }

  runtime::Task<CookieAnswer> cookies(std::string url) override {
    if (before_cookie_answer) co_await before_cookie_answer();
    std::lock_guard lock(mutex_);
    cookie_urls_.push_back(std::move(url));
    if (answers_.empty()) co_return std::vector<Cookie>{};
    CookieAnswer answer = std::move(answers_.front());
    answers_.pop_front();
    co_return answer;
  }

 private:
  mutable std::mutex mutex_;
  std::deque<CookieAnswer> answers_;
  std::vector<std::string> scripts_;
  std::vector<std::string> cookie_urls_;
};

class FakeTokenHost final : public TokenHost {
 public:
  std::shared_ptr<FakeTokenWindow> window = std::make_shared<FakeTokenWindow>();
  std::shared_ptr<TokenWindow> main_window() override { return window; }
};

struct LogRecord {
  std::string target;
  spdlog::level::level_enum level;
  std::string message;
  bool operator==(const LogRecord&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const LogRecord& r) {
  return os << "[" << spdlog::level::to_string_view(r.level).data() << "][" << r.target << "] "
            << r.message;
}

// Collects what the two token targets log while it lives.
class LogCapture {
 public:
  LogCapture() {
    for (const char* target : {"pelmora_desktop::token", "pelmora_desktop::token::desktop"}) {
      auto logger = log::logger(target);
      logger->sinks().push_back(sink_);
      loggers_.push_back(std::move(logger));
    }
  }
  ~LogCapture() {
    for (auto& logger : loggers_) {
      auto& sinks = logger->sinks();
      sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const { return sink_->records(); }

 private:
  class Sink final : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::vector<LogRecord> records() {
      std::lock_guard lock(mutex_);
      return records_;
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      records_.push_back({std::string(msg.logger_name.data(), msg.logger_name.size()), msg.level,
                          std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

   private:
    std::vector<LogRecord> records_;
  };

  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
  std::vector<std::shared_ptr<spdlog::logger>> loggers_;
};

}  // namespace pelmora_desktop::token::testing
