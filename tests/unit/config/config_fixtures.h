#pragma once
// Shared fixtures of the application context tests: small asset tables built in the test, a
// capture of the local page server's log lines, and a scripted random source.

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <brotli/encode.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "config/asset_log.h"
#include "config/asset_table.h"
#include "config/content_policy.h"

namespace pelmora_desktop::app_context::test_support {

inline std::vector<std::uint8_t> brotli(std::string_view data) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size()) + 16;
  std::vector<std::uint8_t> out(size);
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  out.resize(size);
  return out;
}

struct TestFile {
  std::string key;
  std::string content;
  // Stored as written instead of compressed (a stream that fails to decode).
  bool raw = false;
};

struct TestPageHashes {
  std::string key;
  std::vector<PolicyHash> hashes;
};

// Owns every byte an EmbeddedAssetTable borrows, so tests can make tables of their own.
class TestTable {
 public:
  TestTable(std::vector<TestFile> files, std::vector<TestPageHashes> pages = {},
            std::vector<PolicyHash> shared = {}) {
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.key < b.key; });
    std::sort(pages.begin(), pages.end(), [](auto& a, auto& b) { return a.key < b.key; });
    for (auto& file : files) {
      keys_.push_back(file.key);
      if (file.raw) {
        bytes_.emplace_back(file.content.begin(), file.content.end());
      } else {
        bytes_.push_back(brotli(file.content));
      }
      stored_.push_back({keys_.back(), bytes_.back()});
    }
    for (auto& h : shared) shared_.push_back(own(h));
    for (auto& page : pages) {
      keys_.push_back(page.key);
      auto& list = hash_lists_.emplace_back();
      for (auto& h : page.hashes) list.push_back(own(h));
      pages_.push_back({keys_.back(), list});
    }
  }
  TestTable(const TestTable&) = delete;
  TestTable& operator=(const TestTable&) = delete;

  EmbeddedAssetTable table() const { return EmbeddedAssetTable(stored_, shared_, pages_); }

 private:
  PolicyHash own(const PolicyHash& h) { return {h.kind, texts_.emplace_back(h.value)}; }

  std::deque<std::string> keys_;
  std::deque<std::string> texts_;
  std::deque<std::vector<std::uint8_t>> bytes_;
  std::deque<std::vector<PolicyHash>> hash_lists_;
  std::vector<StoredFile> stored_;
  std::vector<PolicyHash> shared_;
  std::vector<PageHashes> pages_;
};

struct LogLine {
  spdlog::level::level_enum level;
  std::string message;
};

class CaptureSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LogLine> lines;

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    lines.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}
};

// Captures what the local page server logs while it lives (every level).
class LogCapture {
 public:
  LogCapture() : logger_(asset_logger()), sink_(std::make_shared<CaptureSink>()) {
    level_ = logger_->level();
    logger_->set_level(spdlog::level::trace);
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(level_);
  }
  std::vector<std::string> messages(spdlog::level::level_enum level) const {
    std::vector<std::string> out;
    for (const auto& line : sink_->lines) {
      if (line.level == level) out.push_back(line.message);
    }
    return out;
  }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<CaptureSink> sink_;
  spdlog::level::level_enum level_;
};

// Hands out the given 8-byte blocks in turn, then repeats the last.
inline base::RandomBytes scripted_random(std::vector<std::vector<std::uint8_t>> blocks) {
  auto state = std::make_shared<std::pair<std::vector<std::vector<std::uint8_t>>, std::size_t>>(
      std::move(blocks), 0);
  return [state](std::span<std::uint8_t> out) {
    auto& [list, next] = *state;
    const auto& block = list[std::min(next, list.size() - 1)];
    ++next;
    std::copy_n(block.begin(), std::min(block.size(), out.size()), out.begin());
  };
}

// The little-endian bytes of a number, for scripted nonces.
inline std::vector<std::uint8_t> le_bytes(std::uint64_t value) {
  std::vector<std::uint8_t> out(8);
  for (int i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return out;
}

}  // namespace pelmora_desktop::app_context::test_support
