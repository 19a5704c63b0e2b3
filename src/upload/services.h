#pragma once
// The four services of the upload road and their bundle. Every operation may be called from any
// thread; the asynchronous ones return at once a task that owns copies of its inputs, so the
// caller's data need not outlive the call.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "src/base/runtime/runtime.h"
#include "src/token/token_provider.h"
#include "src/upload/records.h"

namespace pelmora_desktop::upload {

using token::TokenError;
using token::TokenProvider;

class UploadApi {
 public:
  virtual ~UploadApi() = default;
  // POSTs the request with the bearer token; remembers the service's file name for finalize.
  virtual runtime::Task<std::expected<PreSignedResponse, UploadError>> presign(
      std::string token, PresignRequest request) = 0;
  // Tells the service that the object of `external_id` has arrived.
  virtual runtime::Task<std::expected<void, UploadError>> finalize(std::string token,
                                                                   std::string external_id) = 0;
};

// The device and inode under which a check saw a file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A local file to send. `identity` is what the coordinator's check saw; when the path names
// another file by the time it is opened (a parent folder swapped for a link, say), nothing is
// sent. The archive a run wrote itself has none, hence the implicit conversion from a path.
struct LocalFile {
  template <typename Path>
  requires std::constructible_from<std::filesystem::path, Path> LocalFile(Path&& path)
      : path(std::forward<Path>(path)) {}
  LocalFile(std::filesystem::path path, FileIdentity identity)
      : path(std::move(path)), identity(identity) {}

  std::filesystem::path path;
  std::optional<FileIdentity> identity;
};

class S3Uploader {
 public:
  virtual ~S3Uploader() = default;
  // Streams the file to the presigned URL; the URL carries all the authority needed.
  virtual runtime::Task<std::expected<void, UploadError>> upload(std::string presigned_url,
                                                                 LocalFile file) = 0;
};

// Each call shows one notification and returns when it has been handed to the system.
class UploadNotifier {
 public:
  virtual ~UploadNotifier() = default;
  virtual void upload_completed(std::string_view name, std::string_view share_url) = 0;
  virtual void upload_failed(std::string_view name, std::string_view message) = 0;
  virtual void upload_progress(std::size_t count) = 0;
};

// Built once at start-up and never changed; every holder keeps its own share.
struct UploadServices {
  std::shared_ptr<TokenProvider> token_provider;
  std::shared_ptr<UploadApi> upload_api;
  std::shared_ptr<S3Uploader> s3_uploader;
  std::shared_ptr<UploadNotifier> notifier;
};

}  // namespace pelmora_desktop::upload
