#pragma once
// A dumb stand-in for host::Updater: canned answers, recorded calls. A download reports the canned
// pieces to the chunk callback, then calls the finished callback, then gives the canned answer.
// Set the answers before use; any thread may call it afterwards.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/host/updater.h"

namespace pelmora_desktop::testing {

class FakeUpdater final : public host::Updater {
 public:
  // Canned answers.
  std::expected<std::optional<host::Update>, host::UpdateError> check_answer = std::nullopt;
  std::vector<std::size_t> pieces;  // lengths handed to the chunk callback
  std::optional<std::uint64_t> content_length;
  // A failure before any piece (the package request was refused) skips both callbacks.
  std::optional<host::UpdateError> download_refusal;
  std::expected<void, host::UpdateError> install_answer;
  std::string package = "package";

  runtime::Task<std::expected<std::optional<host::Update>, host::UpdateError>> check() override {
    record("check");
    co_return check_answer;
  }

  runtime::Task<std::expected<void, host::UpdateError>> download_and_install(
      host::Update update, host::UpdateChunkCallback on_chunk,
      host::UpdateFinishedCallback on_finished) override {
    record("download_and_install " + update.version);
    if (download_refusal) co_return std::unexpected(*download_refusal);
    report(on_chunk, on_finished);
    co_return install_answer;
  }

  runtime::Task<std::expected<host::VerifiedPackage, host::UpdateError>> download(
      host::Update update, host::UpdateChunkCallback on_chunk,
      host::UpdateFinishedCallback on_finished) override {
    record("download " + update.version);
    if (download_refusal) co_return std::unexpected(*download_refusal);
    report(on_chunk, on_finished);
    co_return host::VerifiedPackage{std::make_shared<const std::string>(package)};
  }

  runtime::Task<std::expected<void, host::UpdateError>> install(
      host::Update update, host::VerifiedPackage package) override {
    record("install " + update.version + " (" +
           std::to_string(package.bytes ? package.bytes->size() : 0) + " bytes)");
    co_return install_answer;
  }

  // "check", "download 2.1.4", "download_and_install 2.1.4", "install 2.1.4 (7 bytes)".
  std::vector<std::string> calls() const {
    std::scoped_lock lock(mutex_);
    return calls_;
  }

 private:
  void record(std::string call) {
    std::scoped_lock lock(mutex_);
    calls_.push_back(std::move(call));
  }
  void report(const host::UpdateChunkCallback& on_chunk,
              const host::UpdateFinishedCallback& on_finished) const {
    for (std::size_t piece : pieces) {
      if (on_chunk) on_chunk(piece, content_length);
    }
    if (on_finished) on_finished();
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace pelmora_desktop::testing
