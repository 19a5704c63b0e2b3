#pragma once
// The records that cross the upload road (settings, presign request and answer, item errors and
// results) and their texts; record_reader.h reads them from JSON. Plain values: any thread, no
// shared state.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace pelmora_desktop::upload {

// What the upload-settings page returns for one run. Field order is the JSON array order.
struct UploadSettings {
  std::string password;
  bool is_encrypt = false;
  std::string encryption_mode;
  std::optional<std::string> sse_key_hash;
  std::uint32_t download_limit_count = 0;  // 0: no limit
  std::optional<std::string> delete_date;
  bool zip_enable = false;
  std::string zip_file_name = "archive";  // default only when the key is missing
  std::optional<std::string> file_name;
  std::string folder_uid;

  friend bool operator==(const UploadSettings&, const UploadSettings&) = default;
};

// What the item upload asks of the presign call for one item. Field order is the body order.
struct PresignRequest {
  std::string file_name;
  bool is_guest = false;
  bool is_encrypt = false;
  std::string encryption_mode;
  std::optional<std::string> sse_key_hash;
  std::uint32_t download_limit_count = 0;
  std::string password;
  std::optional<std::string> delete_date;
  std::string folder_uid;

  friend bool operator==(const PresignRequest&, const PresignRequest&) = default;
};

// The presign answer. The service spells the last two keys in camel case.
struct PreSignedResponse {
  std::string external_id;
  std::string file_name;
  std::string share_url;
  std::string direct_url;
  std::string presigned_url;
  std::optional<std::string> encryption_mode;
  std::optional<std::string> sseKey;
  std::optional<std::string> sseMD5;

  friend bool operator==(const PreSignedResponse&, const PreSignedResponse&) = default;
};

// The failure of one item. `Unauthorized` and `RateLimited` carry no message (it stays empty).
struct UploadError {
  enum class Kind {
    Unauthorized,
    RateLimited,
    ServerError,
    S3UploadFailed,
    FinalizeFailed,
    NetworkError,
    FileReadError,
    ValidationError,
  };
  Kind kind = Kind::ValidationError;
  std::string message;

  static UploadError unauthorized() { return {Kind::Unauthorized, {}}; }
  static UploadError rate_limited() { return {Kind::RateLimited, {}}; }
  static UploadError server_error(std::string m) { return {Kind::ServerError, std::move(m)}; }
  static UploadError s3_upload_failed(std::string m) {
    return {Kind::S3UploadFailed, std::move(m)};
  }
  static UploadError finalize_failed(std::string m) { return {Kind::FinalizeFailed, std::move(m)}; }
  static UploadError network_error(std::string m) { return {Kind::NetworkError, std::move(m)}; }
  static UploadError file_read_error(std::string m) { return {Kind::FileReadError, std::move(m)}; }
  static UploadError validation_error(std::string m) {
    return {Kind::ValidationError, std::move(m)};
  }

  friend bool operator==(const UploadError&, const UploadError&) = default;
};

// The outcome of one item of a run: `share_url` is present and `error` absent exactly on success.
struct UploadFileResult {
  std::string name;
  std::optional<std::string> share_url;
  std::optional<UploadError> error;

  bool succeeded() const { return !error.has_value(); }
  friend bool operator==(const UploadFileResult&, const UploadFileResult&) = default;
};

// Copies the settings' service-side choices; the settings stay with the caller for every item.
PresignRequest build_presign_request(std::string display_name, const UploadSettings& settings);

// The text the user sees for a failed item.
std::string upload_error_message(const UploadError& error);

// "Kind" or "Kind(\"escaped message\")", the one text form of an error for the log.
std::string upload_error_diagnostic(const UploadError& error);

// The case name, e.g. "ValidationError".
std::string_view upload_error_kind_name(UploadError::Kind kind);

}  // namespace pelmora_desktop::upload
