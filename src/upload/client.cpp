/*
 * Talks to the upload API in two steps for an item: presign sends the item's settings and returns
 * the decoded answer, finalize later reports the upload as done. The steps are linked by the
 * shared UploadedFiles map: presign stores the file name from the answer under its external id,
 * and finalize looks it up to build its body. So finalize needs an earlier successful presign on
 * the same client. The class methods merely build the URL and pass shares of the HTTP client and
 * the map to free coroutines. HTTP statuses and transport failures both become UploadError values.
 */
#include "src/upload/client.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "src/base/http/status_phrase.h"
#include "src/base/text/excerpt.h"
#include "src/upload/record_reader.h"

namespace pelmora_desktop::upload {

namespace {

using http::HttpClient;
using http::Method;
using http::Request;
using http::ResponseBody;
using runtime::Task;

// Invalid UTF-8 (a file name from the disk) becomes U+FFFD instead of an exception.
std::string compact(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', /*ensure_ascii=*/false,
                    nlohmann::ordered_json::error_handler_t::replace);
}

// The program's three headers; libcurl's own Host and Accept are the client's business.
Request api_request(Method method, std::string url, const std::string& token, std::string body) {
  Request request;
  request.method = method;
  request.url = std::move(url);
  request.headers = {{"Authorization", "Bearer " + token},
                     {"X-App-Platform", "windows"},
                     {"Content-Type", "application/json"}};
  request.body = std::move(body);
  return request;
}

// The status decides alone, as soon as its header block has arrived; 0 when none did.
int status_of(const http::HttpResult& sent) {
  // An error can carry a status too, when the headers arrived and the body then broke off. A 401
  // with a broken body is therefore still handled as 401, not as a network error.
  return sent ? sent->status : sent.error().status;
}

std::string failure_text(const http::HttpError& error) {
  return base::excerpt(error.message);
}

Task<std::expected<PreSignedResponse, UploadError>> presign_task(
    std::string url, std::string token, PresignRequest request,
    std::shared_ptr<HttpClient> http_client, std::shared_ptr<UploadedFiles> uploaded_files) {
  // Built before co_await: g++ 12 destroys a temporary made inside a co_await expression twice.
  auto http_request =
      api_request(Method::Post, std::move(url), token, presign_request_json(request));
  http_request.response_body = ResponseBody::KeepIfOk;
  // The limit is 1 << 20, or 1048576 bytes.
  http_request.body_limit = kApiAnswerLimit;
  auto sent = co_await http_client->send(std::move(http_request));
  const int status = status_of(sent);
  if (status == 0) {
    co_return std::unexpected(UploadError::network_error("failed to send presign request: " +
                                                         failure_text(sent.error())));
  }
  // 401 and 429 have error kinds of their own and must be tested before the general check below,
  // which would turn both into validation errors.
  if (status == 401) {
    co_return std::unexpected(UploadError::unauthorized());
  }
  if (status == 429) {
    co_return std::unexpected(UploadError::rate_limited());
  }
  // Nothing but exactly 200 counts as success, so 204 fails as well. For example, 503 becomes a
  // server error, while 404 and 302 become validation errors.
  if (status != 200) {
    auto message = "presign request failed with status " + http::status_text(status);
    co_return std::unexpected(status >= 500 && status <= 599
                                  ? UploadError::server_error(std::move(message))
                                  : UploadError::validation_error(std::move(message)));
  }
  // A body cut, stalled or too long is as unreadable as a malformed one.
  if (!sent) {
    co_return std::unexpected(UploadError::network_error("failed to decode presign response: " +
                                                         failure_text(sent.error())));
  }
  // An answer that arrived whole but cannot be decoded is reported as a network error, with the
  // same opening text as a broken body.
  auto response = read_presigned_response(sent->body);
  if (!response) {
    co_return std::unexpected(UploadError::network_error("failed to decode presign response: " +
                                                         base::excerpt(response.error())));
  }
  {
    // The braces end the guard's life right after the insert. A repeated external id replaces the
    // stored name, so finalize uses the latest one.
    auto guard = co_await uploaded_files->mutex.lock();
    uploaded_files->by_external_id.insert_or_assign(response->external_id, response->file_name);
  }
  // The response is moved out last, after the map has taken its copies of the id and the name.
  co_return std::move(*response);
}

Task<std::expected<void, UploadError>> finalize_task(
    std::string url, std::string token, std::string external_id,
    std::shared_ptr<HttpClient> http_client, std::shared_ptr<UploadedFiles> uploaded_files) {
  // The name is copied out so that the lock can be released before the request is sent. An
  // iterator kept past the block could be invalidated by another task's insert.
  std::optional<std::string> file_name;
  {
    auto guard = co_await uploaded_files->mutex.lock();
    if (auto found = uploaded_files->by_external_id.find(external_id);
        found != uploaded_files->by_external_id.end()) {
      file_name = found->second;
    }
  }
  // An unknown id ends here without any request. The lookup leaves the entry in place, so finalize
  // can be called again for the same id.
  if (!file_name) {
    co_return std::unexpected(UploadError::validation_error(
        "missing uploaded file mapping for external_id " + external_id));
  }
  auto request =
      api_request(Method::Put, std::move(url), token, serialize_finalize_body(*file_name));
  // The status alone decides, so the body is not needed.
  request.response_body = ResponseBody::Skip;
  auto sent = co_await http_client->send(std::move(request));
  const int status = status_of(sent);
  if (status == 0) {
    co_return std::unexpected(UploadError::network_error("failed to send finalize request: " +
                                                         failure_text(sent.error())));
  }
  // Unlike presign, this makes no distinction between statuses: 401, 429 and 500 all become
  // finalize_failed, with the status only in the message.
  if (status != 200) {
    co_return std::unexpected(UploadError::finalize_failed("finalize request failed with status " +
                                                           http::status_text(status)));
  }
  co_return std::expected<void, UploadError>{};
}

}  // namespace

std::string presign_request_json(const PresignRequest& request) {
  // ordered_json keeps members in insertion order, so the order of the assignments below is the
  // order sent; moving a line changes the body.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["file_name"] = request.file_name;
  body["is_guest"] = request.is_guest;
  body["is_encrypt"] = request.is_encrypt;
  // This member is a plain string, with empty standing for absent. The two optionals below are
  // tested for presence instead, so one that holds an empty string is still sent.
  if (!request.encryption_mode.empty()) {
    body["encryption_mode"] = request.encryption_mode;
  }
  if (request.sse_key_hash) {
    body["sse_key_hash"] = *request.sse_key_hash;
  }
  body["download_limit_count"] = request.download_limit_count;
  body["password"] = request.password;
  if (request.delete_date) {
    body["delete_date"] = *request.delete_date;
  }
  body["folder_uid"] = request.folder_uid;
  return compact(body);
}

std::string serialize_finalize_body(std::string_view file_name) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["file_name"] = std::string(file_name);
  return compact(body);
}

std::expected<std::shared_ptr<UploadApiClient>, http::HttpError> UploadApiClient::create(
    std::string base_url, http::Limits limits) {
  auto http_client = HttpClient::create(limits);
  if (!http_client) {
    return std::unexpected(std::move(http_client.error()));
  }
  // The constructor is private, which std::make_shared could not call; hence the plain new, owned
  // by the shared pointer at once.
  return std::shared_ptr<UploadApiClient>(
      new UploadApiClient(std::move(base_url), std::move(*http_client)));
}

UploadApiClient::UploadApiClient(std::string base_url, std::shared_ptr<HttpClient> http_client)
    : base_url_(std::move(base_url)),
      http_client_(std::move(http_client)),
      uploaded_files_(std::make_shared<UploadedFiles>()) {}

Task<std::expected<PreSignedResponse, UploadError>> UploadApiClient::presign(
    std::string token, PresignRequest request) {
  // The path is appended as it stands, so a base URL ending in "/" would produce a double slash.
  // The task receives its own shares of the HTTP client and the map and never touches this object,
  // so it may outlive the UploadApiClient.
  return presign_task(base_url_ + "/upload/v1/presigned", std::move(token), std::move(request),
                      http_client_, uploaded_files_);
}

Task<std::expected<void, UploadError>> UploadApiClient::finalize(std::string token,
                                                                 std::string external_id) {
  // The external id does not go into the URL or the body; it serves to find the file name, which
  // is what the service receives.
  return finalize_task(base_url_ + "/file?update_type=uploaded", std::move(token),
                       std::move(external_id), http_client_, uploaded_files_);
}

}  // namespace pelmora_desktop::upload
