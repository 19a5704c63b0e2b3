#pragma once
// One request on libcurl: its easy handle set up from a Request, the C callbacks that feed the
// body out and read the answer in, and the state they keep. Knows nothing of the multi handle or
// the thread that drives it (engine.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "src/base/http/detail/curl_loader.h"
#include "src/base/http/http_client.h"

namespace pelmora_desktop::http {

using Clock = std::chrono::steady_clock;
using Completion = std::move_only_function<void(HttpResult)>;

inline HttpError error(HttpError::Code code, std::string message) {
  return {code, std::move(message)};
}

struct CurlSlist {
  curl_slist* list = nullptr;
  CurlSlist() = default;
  CurlSlist(const CurlSlist&) = delete;
  CurlSlist& operator=(const CurlSlist&) = delete;
  ~CurlSlist() {
    if (list != nullptr) {
      loaded_curl().slist_free_all(list);
    }
  }
  bool append(const std::string& line);
};

struct CurlUrl {
  CURLU* handle = loaded_curl().url();
  CurlUrl() = default;
  CurlUrl(const CurlUrl&) = delete;
  CurlUrl& operator=(const CurlUrl&) = delete;
  ~CurlUrl() { loaded_curl().url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part) const;
};

// One request in flight. Owned by the send() coroutine until submitted, then by the transfer
// thread, which destroys it (closing whatever the body source and sink hold) before completing.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  CurlUrl url;
  CurlSlist header_list;
  BodySource body_source;
  std::uint64_t body_length = 0;
  std::uint64_t body_sent = 0;
  ResponseBody response_body = ResponseBody::Keep;
  std::size_t body_limit = default_body_limit;
  ChunkSink chunk_sink;
  Response response;

  // The final header block, once it has ended.
  bool headers_done = false;
  std::optional<std::uint64_t> content_length;
  // How the transfer ended early, when it did.
  bool complete_at_headers = false;
  bool body_too_large = false;
  std::optional<std::string> source_error;
  std::optional<std::string> sink_error;

  // Bytes seen moving (headers, body in both directions) and when they last did.
  std::uint64_t header_bytes = 0;
  std::uint64_t moved = 0;
  Clock::time_point last_moved = Clock::now();
  // The pace to keep, when the request set one, and when the transfer was started.
  std::optional<LowestAverageSpeed> pace;
  Clock::time_point started = Clock::now();

  char error_buffer[CURL_ERROR_SIZE] = {};
  Completion completion;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      loaded_curl().easy_cleanup(easy);
    }
  }

  bool reads_body() const;
  // At the end of the final header block: false stops the transfer here.
  bool on_final_headers();
  // Bytes moved so far: headers both ways and the body in both directions.
  std::uint64_t bytes_moved() const;
  // When the transfer falls behind its pace unless more than `moved` bytes have moved by then.
  Clock::time_point behind_pace_at() const;
  // How the transfer ended once libcurl reported it done with `code`.
  HttpResult outcome(CURLcode code);
};

// libcurl's callbacks of a transfer, `user` being the Transfer: the response's header lines, its
// body, and the request body to send.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user);
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user);

// Checks the request and sets up its easy handle; the transfer is ready to add to a multi handle.
std::expected<std::unique_ptr<Transfer>, HttpError> make_transfer(Request request,
                                                                  const Limits& limits);

}  // namespace pelmora_desktop::http
