#pragma once
// A small HTTP(S) client on libcurl's multi interface, driven by a transfer thread of its own.
// send() may be called from any thread; the returned task resumes on the awaiting coroutine's
// executor. Cancelling the awaiting task ends its transfer and releases its body source and sink.
//
// What leaves the machine is https: plain http is sent only to a loopback address (127.0.0.0/8,
// ::1), anything else is refused before a byte goes out. Redirects are never followed.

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
    InvalidRequest,  // refused before anything went out (bad header, URL, scheme or body length)
    Transfer,        // connection, TLS or protocol failure, or a time limit; no complete response
    BodySource,      // the body source failed; the transfer was aborted
    BodyTooLarge,    // a kept body passed the request's limit; the rest was not read
    Sink,            // the chunk sink refused a piece; the transfer was aborted
    Cancelled,       // never yielded: send() ends a cancelled task with operation_aborted
    ClientClosed,    // the client went away while the request was pending
    Setup,           // libcurl could not be set up
  };
  Code code;
  std::string message;
  // The final response's status when its header block had arrived before the failure, else 0.
  int status = 0;
};

// How long a connection may take to be made (name, TCP and TLS), and how long no byte may move on
// a transfer in either direction; past either it fails as HttpError::Code::Transfer. Neither
// bounds a whole transfer: one that keeps moving, however slowly, is cut only by its request's
// own `timeout` or `lowest_average_speed`. The defaults are the client's; only tests pass others.
struct Limits {
  std::chrono::milliseconds connect{30'000};
  std::chrono::milliseconds stall{60'000};
};

// A pace a transfer must keep from its start: it fails as HttpError::Code::Transfer once fewer
// bytes have moved (both ways, headers included) than `bytes_per_second` would have moved in the
// time since it started less `grace`, which covers the connection and the server's first answer.
// A trickle thus ends soon after `grace`, while n bytes may take up to grace + n / bytes_per_second
// however unevenly they come.
struct LowestAverageSpeed {
  std::uint64_t bytes_per_second = 0;  // 0: no pace
  std::chrono::milliseconds grace{0};
};

enum class Method { Get, Post, Put };

// The HTTP version a request may use.
enum class HttpVersion {
  Negotiated,  // HTTP/2 where the server offers it over TLS, else HTTP/1.1
  Http1_1,     // HTTP/1.1 only, whatever the server offers
};

// Fills `buffer` with the next piece of a streamed body and returns how many bytes it wrote; 0
// ends the body. An error aborts the transfer with HttpError::Code::BodySource and that text.
// Runs on the client's transfer thread, so it must not wait on the runtime, and must not throw
// (an exception there is a fatal internal error).
using BodySource =
    std::move_only_function<std::expected<std::size_t, std::string>(std::span<char> buffer)>;

// Called for each piece of the final response's body, in order, with that response's status and
// the Content-Length it announced (none without one). An error aborts the transfer with
// HttpError::Code::Sink and that text. Same thread rules as BodySource.
using ChunkSink = std::move_only_function<std::expected<void, std::string>(
    int status, std::optional<std::uint64_t> content_length, std::span<const char> piece)>;

// What becomes of the final response's body when no chunk sink is set.
enum class ResponseBody {
  Keep,      // read whole into Response::body, at most Request::body_limit bytes
  KeepIfOk,  // Keep when the status is 200, Skip for any other
  Skip,      // not read: the transfer completes as soon as the final header block has arrived
};

inline constexpr std::size_t default_body_limit = std::size_t{1} << 20;

// libcurl's upload buffer: a body source is asked for at most this many bytes at a time. Smaller
// buffers cost more reads and sends; larger ones measured no faster and hold more memory.
inline constexpr std::size_t upload_buffer_bytes = std::size_t{256} << 10;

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
  // A kept body longer than this fails with HttpError::Code::BodyTooLarge, at the header block
  // when the length is announced, else as soon as it is passed.
  std::size_t body_limit = default_body_limit;
  // Set: every piece of the body goes here instead, whatever the status and `response_body`, and
  // Response::body stays empty.
  ChunkSink chunk_sink;
  // A total time limit; none unless set.
  std::optional<std::chrono::milliseconds> timeout;
  // None unless set.
  std::optional<LowestAverageSpeed> lowest_average_speed;
  HttpVersion http_version = HttpVersion::Negotiated;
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
  // Starts the transfer thread. `limits` is for tests; the program keeps the defaults. May block
  // until libcurl has been loaded (http::wait_for_curl); fails as HttpError::Code::Setup with the
  // loader's text when it could not be.
  static std::expected<std::shared_ptr<HttpClient>, HttpError> create(Limits limits = {});

  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends one request and yields the response, whatever its status. When the awaiting task is
  // cancelled, the transfer is removed and the body source and sink released before the task
  // ends with asio::error::operation_aborted (thrown as std::system_error, as in every runtime
  // operation).
  runtime::Task<HttpResult> send(Request request);

  class Engine;  // internal: owns the transfer thread and libcurl's multi handle

 private:
  explicit HttpClient(std::shared_ptr<Engine> engine);
  std::shared_ptr<Engine> engine_;
};

}  // namespace pelmora_desktop::http
