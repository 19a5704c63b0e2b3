#pragma once
// The upload API client: presign and finalize of every uploaded item, over an HTTP client of its
// own. Any thread may call it; its tasks run on the runtime's workers.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/base/http/http_client.h"
#include "src/base/runtime/runtime.h"
#include "src/upload/records.h"
#include "src/upload/services.h"

namespace pelmora_desktop::upload {

// An answer of the upload API is read up to this many bytes; a longer one is unreadable.
inline constexpr std::size_t kApiAnswerLimit = std::size_t{1} << 20;

// The presign body: compact JSON, members in the service's fixed order, absent optionals left out.
std::string presign_request_json(const PresignRequest& request);

// The finalize body: {"file_name":...}.
std::string serialize_finalize_body(std::string_view file_name);

// The file name the service assigned at presign, per external id; held only for one insert or one
// lookup, never across a network wait.
struct UploadedFiles {
  runtime::AsyncMutex mutex;
  std::unordered_map<std::string, std::string> by_external_id;
};

class UploadApiClient final : public UploadApi {
 public:
  // `base_url` is the API origin without a trailing "/". `limits` is for tests only.
  static std::expected<std::shared_ptr<UploadApiClient>, http::HttpError> create(
      std::string base_url, http::Limits limits = {});

  runtime::Task<std::expected<PreSignedResponse, UploadError>> presign(
      std::string token, PresignRequest request) override;
  runtime::Task<std::expected<void, UploadError>> finalize(std::string token,
                                                           std::string external_id) override;

 private:
  UploadApiClient(std::string base_url, std::shared_ptr<http::HttpClient> http_client);

  std::string base_url_;
  std::shared_ptr<http::HttpClient> http_client_;
  std::shared_ptr<UploadedFiles> uploaded_files_;
};

}  // namespace pelmora_desktop::upload
