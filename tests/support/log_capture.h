/*
 * Adds one shared in-memory sink to each named logger and takes it out again at destruction,
 * leaving the loggers' other sinks in place. Messages a logger passes on are copied into records,
 * so all targets share a single list in the order they arrived. A test can read that list while
 * other threads still log, since reading and writing take the same mutex.
 */
#pragma once
// Collects what some log targets write while it lives. Make it before the threads that log start
// and let it go after they end: a logger's list of sinks is not guarded.

#include <algorithm>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "src/base/log/log.h"

namespace pelmora_desktop::testing {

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

class LogCapture {
 public:
  explicit LogCapture(std::vector<std::string_view> targets) {
    for (std::string_view target : targets) {
      auto logger = log::logger(target);
      logger->sinks().push_back(sink_);
      loggers_.push_back(std::move(logger));
    }
  }
  ~LogCapture() {
    for (auto& logger : loggers_) {
      // Erases by pointer, so only this capture's sink goes, along with a second entry if one
      // logger was listed twice.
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
      // Name and payload are views that spdlog keeps valid only during this call, hence the
      // copies; base_sink already holds mutex_ here.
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

}  // namespace pelmora_desktop::testing
