#pragma once
// The object-storage transfer: a streamed PUT of one local file to a presigned URL, over an HTTP
// client of its own. Any thread may call it; its tasks run on the runtime's workers.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "src/base/http/http_client.h"
#include "src/base/runtime/runtime.h"
#include "src/upload/records.h"
#include "src/upload/services.h"

namespace pelmora_desktop::upload {

// The MIME type for a lower-cased extension; "application/octet-stream" for anything unknown.
std::string_view content_type_for_path(std::string_view lower_extension);

// The MIME type for the final component of `path`, by the text after its last ".".
std::string_view content_type_for_file(const std::filesystem::path& path);

class PresignedS3Uploader final : public S3Uploader {
 public:
  // The PUT goes over HTTP/1.1 even where the store offers HTTP/2: one large body gains nothing
  // from HTTP/2's streams and moves faster, at less CPU, without its flow control. `limits` is
  // for tests, `version` for the benchmark that compares the two.
  static std::expected<std::shared_ptr<PresignedS3Uploader>, http::HttpError> create(
      http::Limits limits = {}, http::HttpVersion version = http::HttpVersion::Http1_1);

  runtime::Task<std::expected<void, UploadError>> upload(std::string presigned_url,
                                                         LocalFile file) override;

 private:
  PresignedS3Uploader(std::shared_ptr<http::HttpClient> http_client, http::HttpVersion version);

  std::shared_ptr<http::HttpClient> http_client_;
  http::HttpVersion version_;
};

}  // namespace pelmora_desktop::upload
