#include "src/base/log/log.h"

#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <spdlog/sinks/base_sink.h>

#include "src/base/log/line_format.h"
#include "src/base/log/size_limited_file.h"

namespace pelmora_desktop::log {

namespace {

// The one sink of every logger: formats a record once and writes it to standard output and the
// file. Its layout is fixed, so pattern and formatter changes made through spdlog are ignored.
class FacilitySink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void configure(std::optional<SizeLimitedFile> file, bool to_stdout) {
    std::lock_guard lock(mutex_);
    file_ = std::move(file);
    to_stdout_ = to_stdout;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto line = format_line(msg.time, msg.level,
                                  std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                  std::string_view(msg.payload.data(), msg.payload.size()));
    if (to_stdout_) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (file_) {
      if (auto written = file_->write(line); !written) throw spdlog::spdlog_ex(written.error());
    }
  }
  // The file is written unbuffered.
  void flush_() override { std::fflush(stdout); }
  void set_pattern_(const std::string&) override {}
  void set_formatter_(std::unique_ptr<spdlog::formatter>) override {}

 private:
  std::optional<SizeLimitedFile> file_;
  bool to_stdout_ = true;
};

struct Facility {
  std::shared_ptr<FacilitySink> sink = std::make_shared<FacilitySink>();
  std::mutex mutex;
  std::unordered_map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

Facility& facility() {
  // Never destroyed, so that records written while the process tears down still find it.
  static Facility* instance = new Facility();
  return *instance;
}

}  // namespace

std::expected<void, LogError> init(const LogSettings& settings) {
  auto file = SizeLimitedFile::open(settings.file, settings.max_bytes);
  if (!file) return std::unexpected(file.error());
  facility().sink->configure(std::move(*file), settings.to_stdout);
  return {};
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  auto& f = facility();
  std::lock_guard lock(f.mutex);
  auto& slot = f.loggers[std::string(target)];
  if (!slot) {
    slot = std::make_shared<spdlog::logger>(std::string(target), f.sink);
    slot->set_level(spdlog::level::trace);
  }
  return slot;
}

void flush() {
  facility().sink->flush();
}

}  // namespace pelmora_desktop::log
