#pragma once
// Fixtures of the updater tests: the signing helpers and a transport with canned answers. Test
// threads only, except where a comment says otherwise.

#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "src/host/updater/update_transport.h"
#include "tests/support/update_service/package_signing.h"

namespace pelmora_desktop::host::testing {

namespace fs = std::filesystem;

// A request that gave no answer, as a canned answer.
inline std::unexpected<TransportError> transfer_failed(std::string message) {
  return std::unexpected(TransportError{TransportError::Code::Transfer, std::move(message)});
}

// Canned answers by URL; every request is recorded. A package's pieces go to the sink on the
// awaiting task's thread, and the sink is released before the task completes, as the seam asks.
class FakeTransport final : public UpdateTransport {
 public:
  struct Package {
    int status = 200;
    std::optional<std::uint64_t> content_length;
    std::vector<std::string> pieces;
    std::optional<std::string> error_after;  // a transport failure once the pieces are out
  };

  void answer(std::string url, std::expected<TransportAnswer, TransportError> answer) {
    std::scoped_lock lock(mutex_);
    answers_.insert_or_assign(std::move(url), std::move(answer));
  }
  void serve(std::string url, Package package) {
    std::scoped_lock lock(mutex_);
    packages_.insert_or_assign(std::move(url), std::move(package));
  }
  std::vector<std::string> requests() const {
    std::scoped_lock lock(mutex_);
    return requests_;
  }

  runtime::Task<std::expected<TransportAnswer, TransportError>> get(std::string url) override {
    std::expected<TransportAnswer, TransportError> result = TransportAnswer{404, {}};
    {
      std::scoped_lock lock(mutex_);
      requests_.push_back(url);
      if (auto it = answers_.find(url); it != answers_.end()) result = it->second;
    }
    co_return result;
  }

  runtime::Task<std::expected<int, TransportError>> get_streamed(std::string url,
                                                                 PieceSink sink) override {
    Package package{404, std::nullopt, {}, std::nullopt};
    {
      std::scoped_lock lock(mutex_);
      requests_.push_back(url);
      if (auto it = packages_.find(url); it != packages_.end()) package = it->second;
    }
    std::expected<int, TransportError> result = package.status;
    for (const std::string& piece : package.pieces) {
      if (auto taken = sink(package.status, package.content_length, piece); !taken) {
        result = std::unexpected(TransportError{TransportError::Code::Sink, taken.error()});
        break;
      }
    }
    if (result && package.error_after) {
      result =
          std::unexpected(TransportError{TransportError::Code::Transfer, *package.error_after});
    }
    sink = nullptr;
    co_return result;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::expected<TransportAnswer, TransportError>> answers_;
  std::map<std::string, Package> packages_;
  std::vector<std::string> requests_;
};

}  // namespace pelmora_desktop::host::testing
