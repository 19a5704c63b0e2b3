#pragma once
// Helpers of the telemetry tests: a fixed clock, identifiers that differ per
// call but are known in advance, and a recorder that stands in for the network side of a send.

#include <pthread.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "src/telemetry/telemetry.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace pelmora_desktop::telemetry::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using ::pelmora_desktop::testing::LogCapture;
using ::pelmora_desktop::testing::LogRecord;

// Long enough never to run out on a healthy run; it only turns a hang into a failure.
inline constexpr auto deadline = 30s;

inline constexpr std::string_view test_key = "TestCollectorKey";

using ::pelmora_desktop::testing::read_file;
using ::pelmora_desktop::testing::TempFolder;
using ::pelmora_desktop::testing::write_file;

// 2026-12-17 05:20:29.750 UTC.
inline std::chrono::system_clock::time_point fixed_now() {
  using namespace std::chrono;
  return sys_days{year{2026} / December / 17} + hours{5} + minutes{20} + seconds{29} +
         milliseconds{750};
}
inline constexpr std::string_view fixed_timestamp = "2026-12-17T05:20:29.750Z";

// The n-th call (from 0) fills bytes 16n, 16n+1, ...: the identifiers are known in advance.
inline base::RandomBytes counting_random() {
  auto calls = std::make_shared<std::uint8_t>(0);
  return [calls](std::span<std::uint8_t> out) {
    for (std::size_t i = 0; i < out.size(); ++i) {
      out[i] = static_cast<std::uint8_t>(*calls * 16 + i);
    }
    ++*calls;
  };
}
// What counting_random makes new_session_id give on its first and second call.
inline constexpr std::string_view first_id = "00010203-0405-4607-8809-0a0b0c0d0e0f";
inline constexpr std::string_view second_id = "10111213-1415-4617-9819-1a1b1c1d1e1f";

inline std::string thread_name() {
  std::array<char, 16> name{};
  pthread_getname_np(pthread_self(), name.data(), name.size());
  return name.data();
}

struct Posted {
  TelemetrySettings settings;
  json payload;
  std::string thread_name;
};

// Takes the place of the collector request. While held, posts are recorded and then block until
// release(), as against a collector that never answers.
class PayloadRecorder : public std::enable_shared_from_this<PayloadRecorder> {
 public:
  static std::shared_ptr<PayloadRecorder> make() { return std::make_shared<PayloadRecorder>(); }

  PayloadPost post() {
    return [self = shared_from_this()](const TelemetrySettings& settings, const json& payload) {
      self->record(settings, payload);
    };
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }
  bool wait_for(std::size_t count, std::chrono::milliseconds limit = deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return posted_.size() >= count; });
  }
  // Waits until no post is running any more.
  bool wait_until_idle() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, deadline, [&] { return running_ == 0; });
  }
  std::vector<Posted> posted() const {
    std::lock_guard lock(mutex_);
    return posted_;
  }
  std::vector<std::string> encoded() const {
    std::vector<std::string> bodies;
    for (const auto& post : posted()) bodies.push_back(encode_payload(post.payload));
    return bodies;
  }

 private:
  void record(const TelemetrySettings& settings, const json& payload) {
    std::unique_lock lock(mutex_);
    ++running_;
    posted_.push_back({settings, payload, thread_name()});
    changed_.notify_all();
    changed_.wait(lock, [&] { return !held_; });
    --running_;
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Posted> posted_;
  std::size_t running_ = 0;
  bool held_ = false;
};

inline TelemetryEnvironment fixed_environment(const std::shared_ptr<PayloadRecorder>& recorder) {
  TelemetryEnvironment environment;
  environment.now = fixed_now;
  environment.random = counting_random();
  environment.post = recorder->post();
  return environment;
}

inline TelemetrySettings test_settings() {
  return {"https://collector.pelmora.test/collect", std::string(test_key)};
}

inline LogRecord warn_line(std::string message) {
  return {"pelmora_desktop::telemetry", spdlog::level::warn, std::move(message)};
}
inline LogRecord info_line(std::string message) {
  return {"pelmora_desktop::telemetry", spdlog::level::info, std::move(message)};
}

}  // namespace pelmora_desktop::telemetry::testing
