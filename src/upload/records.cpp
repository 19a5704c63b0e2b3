/*
 * Builds the presign request from the settings and puts upload errors into words. An error has two
 * forms: upload_error_message gives the text that accompanies a failed upload,
 * upload_error_diagnostic the kind's name with the quoted message.
 */
#include "src/upload/records.h"

#include <utility>

#include "src/base/text/quote.h"

namespace pelmora_desktop::upload {

// The name comes from the caller, not from settings.file_name; that field and the two ZIP fields
// are left out of the request.
PresignRequest build_presign_request(std::string display_name, const UploadSettings& settings) {
  PresignRequest request;
  request.file_name = std::move(display_name);
  request.is_guest = false;
  request.is_encrypt = settings.is_encrypt;
  request.encryption_mode = settings.encryption_mode;
  request.sse_key_hash = settings.sse_key_hash;
  request.download_limit_count = settings.download_limit_count;
  request.password = settings.password;
  request.delete_date = settings.delete_date;
  request.folder_uid = settings.folder_uid;
  return request;
}

// The two named kinds get a fixed text and their own message is dropped; other kinds show the
// message they carry.
std::string upload_error_message(const UploadError& error) {
  switch (error.kind) {
    case UploadError::Kind::Unauthorized:
      return "認証エラー";
    case UploadError::Kind::RateLimited:
      return "レート制限に達しました";
    default:
      return error.message;
  }
}

std::string_view upload_error_kind_name(UploadError::Kind kind) {
  switch (kind) {
    case UploadError::Kind::Unauthorized:
      return "Unauthorized";
    case UploadError::Kind::RateLimited:
      return "RateLimited";
    case UploadError::Kind::ServerError:
      return "ServerError";
    case UploadError::Kind::S3UploadFailed:
      return "S3UploadFailed";
    case UploadError::Kind::FinalizeFailed:
      return "FinalizeFailed";
    case UploadError::Kind::NetworkError:
      return "NetworkError";
    case UploadError::Kind::FileReadError:
      return "FileReadError";
    case UploadError::Kind::ValidationError:
      return "ValidationError";
  }
  // Reached only by a value that is no enumerator.
  return "ValidationError";
}

// Unauthorized gives its bare name; ServerError gives ServerError(...) with the quoted message
// inside, even if that is empty.
std::string upload_error_diagnostic(const UploadError& error) {
  std::string out(upload_error_kind_name(error.kind));
  if (error.kind == UploadError::Kind::Unauthorized ||
      error.kind == UploadError::Kind::RateLimited) {
    return out;
  }
  out.push_back('(');
  out += base::quote_for_diagnostic(error.message);
  out.push_back(')');
  return out;
}

}  // namespace pelmora_desktop::upload
