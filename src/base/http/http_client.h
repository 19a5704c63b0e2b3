#pragma once
// A small HTTP(S) client on libcurl's multi interface, driven by a transfer thread of its own.
// send() may be called from any thread; the returned task resumes on the awaiting coroutine's
// executor. Cancelling the awaiting task ends its transfer and releases its body source.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::http {

struct HttpError {
  enum class Code {
    InvalidRequest,  // refused before anything went out (bad header, URL or body length)
    Transfer,        // connection, TLS or protocol failure; no complete response
    BodySource,      // the body source failed; the transfer was aborted
    Cancelled,       // never yielded: send() ends a cancelled task with operation_aborted
    ClientClosed,    // the client went away while the request was pending
    Setup,           // libcurl could not be set up
  };
  Code code;
  std::string message;
};

enum class Method { Get, Post, Put };

// Fills `buffer` with the next piece of a streamed body and returns how many bytes it wrote; 0
// ends the body. An error aborts the transfer with HttpError::Code::BodySource and that text.
// Runs on the client's transfer thread, so it must not wait on the runtime.
using BodySource =
    std::move_only_function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

enum class ResponseBody { Keep, Discard };

struct Request {
  Method method = Method::Get;
  std::string url;
  // Sent in this order. libcurl's own Host and Accept lines are added by the client; it never
  // sends "Expect: 100-continue". A header with a control character refuses the request.
  std::vector<std::pair<std::string, std::string>> headers;
  // A fixed body, or a streamed one: body_source with body_length bytes.
  std::string body;
  BodySource body_source;
  std::uint64_t body_length = 0;
  ResponseBody response_body = ResponseBody::Keep;
  // No time limit unless set.
  std::optional<std::chrono::milliseconds> timeout;
};

struct Response {
  int status = 0;
  // The reason phrase of the last status line as the server wrote it (may be empty).
  std::string reason;
  // Header lines of the final response, in order, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using HttpResult = std::expected<Response, HttpError>;

class HttpClient {
 public:
  // Starts the transfer thread. Only http and https URLs are followed; redirects are not.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create();

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and yields the whole response, whatever its status. When the awaiting task
  // is cancelled, the transfer is removed and the body source released before the task ends with
  // asio::error::operation_aborted (thrown as std::system_error, as in every runtime operation).
  runtime::Task<HttpResult> send(Request request);

  class Engine;  // internal: owns the transfer thread and libcurl's multi handle

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

}  // namespace pelmora_desktop::http
