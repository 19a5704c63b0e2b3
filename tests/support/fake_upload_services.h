#pragma once
// Dumb fakes of the upload road's services: they record every call and give canned answers
// (queued answers first, then a default). Safe to call from runtime workers; read the records
// after the task under test has been joined.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/runtime/runtime.h"
#include "src/upload/records.h"
#include "src/upload/services.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::upload::testing {

class FakeTokenProvider final : public token::TokenProvider {
 public:
  std::deque<std::expected<std::string, token::TokenError>> answers;  // then "token-1"
  // Runs at each call before the answer: a seam between the coordinator's checks and its uploads.
  std::function<void()> on_call;

  runtime::Task<std::expected<std::string, token::TokenError>> get_token() override {
    if (on_call) on_call();
    std::expected<std::string, token::TokenError> answer = std::string("token-1");
    {
      std::lock_guard lock(mutex_);
      ++calls_;
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
    }
    co_return answer;
  }

  int calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  int calls_ = 0;
};

struct PresignCall {
  std::string token;
  PresignRequest request;
};

struct FinalizeCall {
  std::string token;
  std::string external_id;
};

class FakeUploadApi final : public UploadApi {
 public:
  // Queued presign answers; when empty, an answer made from the request: external id "ext-N",
  // share URL "https://share.pelmora.test/N" (N counts presign calls from 1).
  std::deque<std::expected<PreSignedResponse, UploadError>> presign_answers;
  std::deque<std::expected<void, UploadError>> finalize_answers;  // then success

  runtime::Task<std::expected<PreSignedResponse, UploadError>> presign(
      std::string token, PresignRequest request) override {
    std::expected<PreSignedResponse, UploadError> answer;
    {
      std::lock_guard lock(mutex_);
      presign_calls_.push_back({token, request});
      const auto n = std::to_string(presign_calls_.size());
      answer = PreSignedResponse{"ext-" + n,
                                 request.file_name,
                                 "https://share.pelmora.test/" + n,
                                 "https://direct.pelmora.test/" + n,
                                 "https://storage.pelmora.test/" + n + "?sig=x",
                                 {},
                                 {},
                                 {}};
      if (!presign_answers.empty()) {
        answer = std::move(presign_answers.front());
        presign_answers.pop_front();
      }
    }
    co_return answer;
  }

  runtime::Task<std::expected<void, UploadError>> finalize(std::string token,
                                                           std::string external_id) override {
    std::expected<void, UploadError> answer;
    {
      std::lock_guard lock(mutex_);
      finalize_calls_.push_back({std::move(token), std::move(external_id)});
      if (!finalize_answers.empty()) {
        answer = std::move(finalize_answers.front());
        finalize_answers.pop_front();
      }
    }
    co_return answer;
  }

  std::vector<PresignCall> presign_calls() const {
    std::lock_guard lock(mutex_);
    return presign_calls_;
  }
  std::vector<FinalizeCall> finalize_calls() const {
    std::lock_guard lock(mutex_);
    return finalize_calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<PresignCall> presign_calls_;
  std::vector<FinalizeCall> finalize_calls_;
};

struct TransferCall {
  std::string presigned_url;
  std::filesystem::path path;
  std::optional<std::string> contents;  // the file's bytes when the transfer started
};

class FakeS3Uploader final : public S3Uploader {
 public:
  std::deque<std::expected<void, UploadError>> answers;  // then success

  runtime::Task<std::expected<void, UploadError>> upload(std::string presigned_url,
                                                         LocalFile file) override {
    std::filesystem::path path = std::move(file.path);
    // Small test files only: the bytes are kept so that a deleted archive can be checked later.
    std::optional<std::string> contents;
    if (std::ifstream in(path, std::ios::binary); in) {
      contents.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::expected<void, UploadError> answer;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back({std::move(presigned_url), std::move(path), std::move(contents)});
      if (!answers.empty()) {
        answer = std::move(answers.front());
        answers.pop_front();
      }
    }
    co_return answer;
  }

  std::vector<TransferCall> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<TransferCall> calls_;
};

// Records notifications as "progress 2", "completed a.txt https://...", "failed a.txt: text".
class FakeUploadNotifier final : public UploadNotifier {
 public:
  void upload_completed(std::string_view name, std::string_view share_url) override {
    record("completed " + std::string(name) + " " + std::string(share_url));
  }
  void upload_failed(std::string_view name, std::string_view message) override {
    record("failed " + std::string(name) + ": " + std::string(message));
  }
  void upload_progress(std::size_t count) override { record("progress " + std::to_string(count)); }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// The four fakes and the bundle that holds them.
struct FakeUploadServices {
  std::shared_ptr<FakeTokenProvider> token = std::make_shared<FakeTokenProvider>();
  std::shared_ptr<FakeUploadApi> api = std::make_shared<FakeUploadApi>();
  std::shared_ptr<FakeS3Uploader> s3 = std::make_shared<FakeS3Uploader>();
  std::shared_ptr<FakeUploadNotifier> notifier = std::make_shared<FakeUploadNotifier>();

  UploadServices bundle() const { return {token, api, s3, notifier}; }
};

// A private folder for one test, removed with everything in it afterwards.
class ScratchDir : public ::pelmora_desktop::testing::TempFolder {
 public:
  ScratchDir() : TempFolder("pelmora-upload-test") {}
};

// Waits for a spawned task from the test thread (never a worker), as the kit's wait_for_task.
template <class T>
std::optional<T> wait_for(runtime::JoinHandle<T>& handle,
                          std::chrono::seconds deadline = std::chrono::seconds(60)) {
  return ::pelmora_desktop::testing::wait_for_task(handle, deadline);
}

using ::pelmora_desktop::testing::run_task;

}  // namespace pelmora_desktop::upload::testing
