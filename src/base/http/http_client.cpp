#include "src/base/http/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/base/failure/failure.h"

namespace pelmora_desktop::http {

namespace {

using Clock = std::chrono::steady_clock;
using Completion = std::move_only_function<void(HttpResult)>;

HttpError error(HttpError::Code code, std::string message) {
  return {code, std::move(message)};
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

// RFC 9110 token characters: what a header name may hold.
bool is_token(std::string_view name) {
  constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [&](unsigned char c) {
    return std::isalnum(c) || extra.find(static_cast<char>(c)) != std::string_view::npos;
  });
}

// A control character in a value would let outside text add header lines or cut the request.
bool is_clean_value(std::string_view value) {
  return std::ranges::none_of(value,
                              [](unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; });
}

std::string_view trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n";
  auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) {
    return {};
  }
  auto last = text.find_last_not_of(blanks);
  return text.substr(first, last - first + 1);
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t value = 0;
  auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (failure != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

struct CurlSlist {
  curl_slist* list = nullptr;
  ~CurlSlist() { curl_slist_free_all(list); }
  bool append(const std::string& line) {
    auto* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) {
      return false;
    }
    list = grown;
    return true;
  }
};

struct CurlUrl {
  CURLU* handle = curl_url();
  ~CurlUrl() { curl_url_cleanup(handle); }
  std::optional<std::string> get(CURLUPart part) const {
    char* text = nullptr;
    if (curl_url_get(handle, part, &text, 0) != CURLUE_OK) {
      return std::nullopt;
    }
    std::string copy(text);
    curl_free(text);
    return copy;
  }
};

bool is_loopback_host(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') {
    in6_addr v6{};
    return ::inet_pton(AF_INET6, text.substr(1, text.size() - 2).c_str(), &v6) == 1 &&
           IN6_IS_ADDR_LOOPBACK(&v6);
  }
  return false;
}

// Parses the URL with libcurl's own parser, so the decision below is about exactly the URL that
// goes out, path kept as written (a signed path must not lose its "/./" or "/../").
std::expected<void, HttpError> parse_request_url(CurlUrl& url, const std::string& text) {
  if (url.handle == nullptr) {
    return std::unexpected(error(HttpError::Code::Setup, "out of memory for the URL"));
  }
  if (auto code = curl_url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      code != CURLUE_OK) {
    return std::unexpected(error(HttpError::Code::InvalidRequest,
                                 fmt::format("invalid URL: {}", curl_url_strerror(code))));
  }
  auto scheme = url.get(CURLUPART_SCHEME).value_or("");
  if (scheme == "https") {
    return {};
  }
  if (scheme != "http") {
    return std::unexpected(
        error(HttpError::Code::InvalidRequest, "only http and https URLs are sent"));
  }
  if (!is_loopback_host(url.get(CURLUPART_HOST).value_or(""))) {
    return std::unexpected(error(HttpError::Code::InvalidRequest,
                                 "refused to send plain http beyond this machine: not https"));
  }
  return {};
}

// libcurl's callbacks are C: an exception must never unwind through them.
template <class F>
auto guarded(std::string_view callback, F&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& e) {
    base::fail(fmt::format("http: the {} callback threw: {}", callback, e.what()));
  } catch (...) {
    base::fail(fmt::format("http: the {} callback threw an unknown exception", callback));
  }
}

}  // namespace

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

  char error_buffer[CURL_ERROR_SIZE] = {};
  Completion completion;

  Transfer() = default;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (easy != nullptr) {
      curl_easy_cleanup(easy);
    }
  }

  bool reads_body() const {
    if (chunk_sink) {
      return true;
    }
    switch (response_body) {
      case ResponseBody::Keep:
        return true;
      case ResponseBody::KeepIfOk:
        return response.status == 200;
      case ResponseBody::Skip:
        return false;
    }
    return false;
  }

  // At the end of the final header block: false stops the transfer here.
  bool on_final_headers() {
    headers_done = true;
    for (const auto& [name, value] : response.headers) {
      if (equals_ignoring_case(name, "Content-Length")) {
        content_length = parse_length(value);
      }
    }
    if (!reads_body()) {
      bool bodiless =
          content_length == std::uint64_t{0} || response.status == 204 || response.status == 304;
      // Nothing to wait for: let libcurl end it and keep the connection.
      if (bodiless) {
        return true;
      }
      complete_at_headers = true;
      return false;
    }
    if (!chunk_sink && content_length && *content_length > body_limit) {
      body_too_large = true;
      return false;
    }
    return true;
  }
};

namespace {

int status_of(std::string_view status_line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto blank = status_line.find(' ');
  if (blank == std::string_view::npos) {
    return 0;
  }
  auto code = trim(status_line.substr(blank + 1)).substr(0, 3);
  int value = 0;
  std::from_chars(code.data(), code.data() + code.size(), value);
  return value;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded("header", [&]() -> std::size_t {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    transfer->header_bytes += line.size();
    if (transfer->headers_done) {
      return line.size();  // trailers after a chunked body: not headers of the response
    }
    if (line.starts_with("HTTP/")) {
      // A new status line (interim 1xx answers come first): only the last response counts.
      transfer->response.headers.clear();
      transfer->response.reason.clear();
      transfer->response.status = status_of(line);
      auto first_blank = line.find(' ');
      auto second_blank =
          first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
      if (second_blank != std::string_view::npos) {
        transfer->response.reason = std::string(trim(line.substr(second_blank + 1)));
      }
    } else if (trim(line).empty()) {
      if (transfer->response.status >= 200 && !transfer->on_final_headers()) {
        return 0;  // ends the transfer; the flags above say why
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                              std::string(trim(line.substr(colon + 1))));
    }
    return line.size();
  });
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  return guarded("body", [&]() -> std::size_t {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t length = size * count;
    if (transfer->chunk_sink) {
      auto taken = transfer->chunk_sink(transfer->response.status, transfer->content_length,
                                        std::span<const char>(data, length));
      if (!taken) {
        transfer->sink_error = std::move(taken.error());
        return 0;
      }
      return length;
    }
    if (!transfer->reads_body()) {
      return length;  // a body on an answer that was to have none: not ours to keep
    }
    if (transfer->response.body.size() + length > transfer->body_limit) {
      transfer->body_too_large = true;
      return 0;
    }
    transfer->response.body.append(data, length);
    return length;
  });
}

// Fills libcurl's whole buffer, asking the source as often as it takes.
std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  return guarded("read", [&]() -> std::size_t {
    auto* transfer = static_cast<Transfer*>(user);
    std::uint64_t left = transfer->body_length - transfer->body_sent;
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    std::size_t filled = 0;
    while (filled < room) {
      auto piece = transfer->body_source(std::span<char>(buffer + filled, room - filled));
      if (!piece) {
        transfer->source_error = std::move(piece.error());
        return CURL_READFUNC_ABORT;
      }
      if (*piece > room - filled) {
        transfer->source_error = "body source wrote past its buffer";
        return CURL_READFUNC_ABORT;
      }
      if (*piece == 0) {
        // Ending early would leave the server waiting for bytes that the length promised.
        transfer->source_error = fmt::format("body ended after {} of {} bytes",
                                             transfer->body_sent + filled, transfer->body_length);
        return CURL_READFUNC_ABORT;
      }
      filled += *piece;
    }
    transfer->body_sent += filled;
    return filled;
  });
}

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<std::unique_ptr<Transfer>, HttpError> make_transfer(Request request,
                                                                  const Limits& limits) {
  for (const auto& [name, value] : request.headers) {
    if (!is_token(name)) {
      return std::unexpected(error(HttpError::Code::InvalidRequest, "invalid header name"));
    }
    // The value may be a secret: name the header, never show the value.
    if (!is_clean_value(value)) {
      return std::unexpected(
          error(HttpError::Code::InvalidRequest, fmt::format("invalid value of header {}", name)));
    }
  }
  if (request.method == Method::Get &&
      (!request.body.empty() || request.body_source || request.body_length != 0)) {
    return std::unexpected(error(HttpError::Code::InvalidRequest, "a GET request has no body"));
  }

  auto transfer = std::make_unique<Transfer>();
  if (auto parsed = parse_request_url(transfer->url, request.url); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  transfer->easy = curl_easy_init();
  if (transfer->easy == nullptr) {
    return std::unexpected(error(HttpError::Code::Setup, "could not create a transfer handle"));
  }
  if (request.body_source) {
    transfer->body_source = std::move(request.body_source);
    transfer->body_length = request.body_length;
  } else {
    transfer->body_length = request.body.size();
    transfer->body_source =
        [body = std::move(request.body), offset = std::size_t{0}](
            std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
      auto n = std::min(buffer.size(), body.size() - offset);
      std::copy_n(body.data() + offset, n, buffer.data());
      offset += n;
      return n;
    };
  }
  transfer->response_body = request.response_body;
  transfer->body_limit = request.body_limit;
  transfer->chunk_sink = std::move(request.chunk_sink);

  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || equals_ignoring_case(name, "Content-Type");
    has_expect = has_expect || equals_ignoring_case(name, "Expect");
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    auto line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
    if (!transfer->header_list.append(line)) {
      return std::unexpected(error(HttpError::Code::Setup, "out of memory for headers"));
    }
  }
  // libcurl would otherwise add a form content type to a POST and wait for 100-continue on
  // uploads; neither is the caller's.
  if (request.method == Method::Post && !has_content_type &&
      !transfer->header_list.append("Content-Type:")) {
    return std::unexpected(error(HttpError::Code::Setup, "out of memory for headers"));
  }
  if (!has_expect && !transfer->header_list.append("Expect:")) {
    return std::unexpected(error(HttpError::Code::Setup, "out of memory for headers"));
  }

  CURL* easy = transfer->easy;
  CURLcode code = CURLE_OK;
  auto set = [&](CURLoption option, auto value) {
    if (code == CURLE_OK) {
      code = curl_easy_setopt(easy, option, value);
    }
  };
  set(CURLOPT_CURLU, transfer->url.handle);
  set(CURLOPT_PATH_AS_IS, 1L);
  // A URL from a peer must never reach file:, ftp: or any other of libcurl's protocols.
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, transfer->error_buffer);
  set(CURLOPT_PRIVATE, static_cast<void*>(transfer.get()));
  set(CURLOPT_HEADERFUNCTION, &on_header);
  set(CURLOPT_HEADERDATA, static_cast<void*>(transfer.get()));
  set(CURLOPT_WRITEFUNCTION, &on_body);
  set(CURLOPT_WRITEDATA, static_cast<void*>(transfer.get()));
  set(CURLOPT_READFUNCTION, &on_read);
  set(CURLOPT_READDATA, static_cast<void*>(transfer.get()));
  set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(upload_buffer_bytes));
  set(CURLOPT_HTTPHEADER, transfer->header_list.list);
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  auto length = static_cast<curl_off_t>(transfer->body_length);
  switch (request.method) {
    case Method::Get:
      set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      set(CURLOPT_POST, 1L);
      set(CURLOPT_POSTFIELDSIZE_LARGE, length);
      break;
    case Method::Put:
      set(CURLOPT_UPLOAD, 1L);
      set(CURLOPT_INFILESIZE_LARGE, length);
      break;
  }
  if (request.timeout) {
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
  if (request.http_version == HttpVersion::Http1_1) {
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
  if (code != CURLE_OK) {
    return std::unexpected(error(HttpError::Code::InvalidRequest, curl_easy_strerror(code)));
  }
  return transfer;
}

// How a transfer that libcurl reported done ended.
HttpResult outcome(Transfer& transfer, CURLcode code) {
  if (transfer.complete_at_headers) {
    return std::move(transfer.response);
  }
  HttpError failure;
  if (transfer.source_error) {
    failure = error(HttpError::Code::BodySource, std::move(*transfer.source_error));
  } else if (transfer.sink_error) {
    failure = error(HttpError::Code::Sink, std::move(*transfer.sink_error));
  } else if (transfer.body_too_large) {
    failure = error(HttpError::Code::BodyTooLarge,
                    fmt::format("the answer is longer than {} bytes", transfer.body_limit));
  } else if (code == CURLE_OK) {
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);
    return std::move(transfer.response);
  } else {
    std::string message = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer)
                                                           : std::string(curl_easy_strerror(code));
    auto kind = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL
                    ? HttpError::Code::InvalidRequest
                    : HttpError::Code::Transfer;
    failure = error(kind, std::move(message));
  }
  if (transfer.headers_done) {
    failure.status = transfer.response.status;
  }
  return std::unexpected(std::move(failure));
}

}  // namespace

class HttpClient::Engine : public std::enable_shared_from_this<Engine> {
 public:
  Engine(CURLM* multi, int wake_fd, Limits limits)
      : multi_(multi), wake_fd_(wake_fd), limits_(limits) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
  }
  ~Engine() {
    curl_multi_cleanup(multi_);
    ::close(wake_fd_);
  }

  void start() {
    thread_ = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "pelmora-http");
      self->run();
    });
  }

  const Limits& limits() const { return limits_; }
  std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

  void submit(std::unique_ptr<Transfer> transfer) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        incoming_.push_back(std::move(transfer));
      }
    }
    if (transfer) {
      finish(std::move(transfer), std::unexpected(error(HttpError::Code::ClientClosed,
                                                        "the HTTP client was shut down")));
      return;
    }
    wake();
  }

  // Any thread. An id that already finished is ignored.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(id);
    }
    wake();
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (!thread_.joinable()) {
      return;
    }
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // the thread holds its own share and exits after this
    } else {
      thread_.join();
    }
  }

 private:
  // A socket that was ready for writing, yet writing moved nothing: over HTTP/2 the peer's
  // flow-control window is closed, and libcurl asks to write all the same. Until the peer sends
  // something (its window update) or the delay passes, the socket is watched for reading only, so
  // the thread sleeps instead of spinning; the delay doubles while such wake-ups keep moving
  // nothing.
  struct Parked {
    std::chrono::milliseconds delay{0};
    Clock::time_point until;
  };
  static constexpr std::chrono::milliseconds first_park{1};
  static constexpr std::chrono::milliseconds longest_park{50};

  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
  }

  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
    auto* self = static_cast<Engine*>(user);
    if (what == CURL_POLL_REMOVE) {
      self->sockets_.erase(socket);
      self->parked_.erase(socket);
    } else {
      self->sockets_[socket] = what;
    }
    return 0;
  }

  static int on_timer(CURLM*, long timeout_ms, void* user) {
    auto* self = static_cast<Engine*>(user);
    if (timeout_ms < 0) {
      self->timer_.reset();
    } else {
      self->timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    }
    return 0;
  }

  static void finish(std::unique_ptr<Transfer> transfer, HttpResult result) {
    auto completion = std::move(transfer->completion);
    // Close the body source and sink (and their files) before the awaiting task sees the result.
    transfer.reset();
    completion(std::move(result));
  }

  void remove_and_finish(std::uint64_t id, HttpResult result) {
    auto found = active_.find(id);
    if (found == active_.end()) {
      return;
    }
    auto transfer = std::move(found->second);
    active_.erase(found);
    ++completed_;
    curl_multi_remove_handle(multi_, transfer->easy);
    finish(std::move(transfer), std::move(result));
  }

  // Bytes seen moving on a transfer: headers both ways and the body in both directions.
  static std::uint64_t moved(Transfer& transfer) {
    curl_off_t up = 0;
    curl_off_t down = 0;
    long request_bytes = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_UPLOAD_T, &up);
    curl_easy_getinfo(transfer.easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
    curl_easy_getinfo(transfer.easy, CURLINFO_REQUEST_SIZE, &request_bytes);
    return static_cast<std::uint64_t>(up) + static_cast<std::uint64_t>(down) +
           static_cast<std::uint64_t>(request_bytes) + transfer.header_bytes;
  }

  // Bytes moved so far by every transfer, and how many have ended: libcurl names no socket of a
  // transfer in progress, so whether a wake-up moved anything is judged over all of them.
  std::uint64_t progress() {
    std::uint64_t total = completed_;
    for (auto& [id, transfer] : active_) {
      total += moved(*transfer);
    }
    return total;
  }

  // Ends every transfer on which nothing moved for the stall limit; yields how long until the
  // next one could.
  std::chrono::milliseconds end_stalled_transfers() {
    auto now = Clock::now();
    auto next = std::chrono::milliseconds(60'000);
    std::vector<std::uint64_t> stalled;
    for (auto& [id, transfer] : active_) {
      auto moved_now = moved(*transfer);
      if (moved_now != transfer->moved) {
        transfer->moved = moved_now;
        transfer->last_moved = now;
      }
      auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(now - transfer->last_moved);
      if (idle >= limits_.stall) {
        stalled.push_back(id);
      } else {
        next = std::min(next, limits_.stall - idle);
      }
    }
    for (auto id : stalled) {
      auto& transfer = *active_.at(id);
      const auto ms = static_cast<long long>(limits_.stall.count());
      HttpError failure = error(HttpError::Code::Transfer,
                                ms % 1000 == 0 ? fmt::format("no data moved for {} s", ms / 1000)
                                               : fmt::format("no data moved for {} ms", ms));
      if (transfer.headers_done) {
        failure.status = transfer.response.status;
      }
      remove_and_finish(id, std::unexpected(std::move(failure)));
    }
    return std::max(next, std::chrono::milliseconds(1));
  }

  // How long the thread may sleep: until the stall check, libcurl's timer or a parked socket's
  // next try, whichever comes first.
  int wait_ms(std::chrono::milliseconds stall_check) const {
    auto now = Clock::now();
    auto wait = stall_check;
    auto until = [&](Clock::time_point at) {
      wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                     std::chrono::ceil<std::chrono::milliseconds>(at - now)));
    };
    if (timer_) {
      until(*timer_);
    }
    for (const auto& [socket, parked] : parked_) {
      if (parked.until > now) {
        until(parked.until);
      }
    }
    return static_cast<int>(wait.count());
  }

  // One wait for the sockets that libcurl asked about and the wake-up descriptor, then libcurl
  // acts on what became ready and on its timer.
  void wait_and_act(std::chrono::milliseconds stall_check) {
    const auto now = Clock::now();
    poll_set_.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const auto& [socket, what] : sockets_) {
      short events = 0;
      if ((what & CURL_POLL_IN) != 0) {
        events |= POLLIN;
      }
      auto parked = parked_.find(socket);
      bool resting = parked != parked_.end() && parked->second.until > now;
      if ((what & CURL_POLL_OUT) != 0 && !resting) {
        events |= POLLOUT;
      }
      poll_set_.push_back(pollfd{socket, events, 0});
    }
    if (::poll(poll_set_.data(), poll_set_.size(), wait_ms(stall_check)) < 0) {
      return;  // EINTR: the loop comes round again
    }
    if (poll_set_[0].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] auto read = ::read(wake_fd_, &count, sizeof count);
    }

    const auto before = progress();
    std::vector<curl_socket_t> only_writable;
    int running = 0;
    for (std::size_t i = 1; i < poll_set_.size(); ++i) {
      const curl_socket_t socket = poll_set_[i].fd;
      const short ready = poll_set_[i].revents;
      if (ready == 0) {
        continue;
      }
      int action = 0;
      if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
        action |= CURL_CSELECT_IN;
      }
      if ((ready & POLLOUT) != 0) {
        action |= CURL_CSELECT_OUT;
      }
      if ((ready & (POLLERR | POLLNVAL)) != 0) {
        action |= CURL_CSELECT_ERR;
      }
      if (action == CURL_CSELECT_OUT) {
        only_writable.push_back(socket);
      } else {
        parked_.erase(socket);  // the peer spoke: writing may be worth it again
      }
      curl_multi_socket_action(multi_, socket, action, &running);
    }
    if (timer_ && Clock::now() >= *timer_) {
      timer_.reset();  // libcurl sets the next one from inside the call
      curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    }
    complete_done_transfers();

    if (only_writable.empty()) {
      return;
    }
    const bool moved_anything = progress() != before;
    const auto later = Clock::now();
    for (auto socket : only_writable) {
      auto wanted = sockets_.find(socket);
      bool still_writing = wanted != sockets_.end() && (wanted->second & CURL_POLL_OUT) != 0;
      if (!still_writing || moved_anything) {
        parked_.erase(socket);
        continue;
      }
      auto& parked = parked_[socket];
      parked.delay =
          parked.delay.count() == 0 ? first_park : std::min(parked.delay * 2, longest_park);
      parked.until = later + parked.delay;
    }
  }

  void complete_done_transfers() {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) {
        continue;
      }
      CURL* easy = message->easy_handle;
      CURLcode code = message->data.result;
      void* user = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &user);
      auto* transfer = static_cast<Transfer*>(user);
      auto result = outcome(*transfer, code);
      remove_and_finish(transfer->id, std::move(result));
    }
  }

  void run() {
    for (;;) {
      std::vector<std::unique_ptr<Transfer>> added;
      std::vector<std::uint64_t> cancelled;
      bool stopping = false;
      {
        std::lock_guard lock(mutex_);
        added.swap(incoming_);
        cancelled.swap(cancelled_);
        stopping = stopping_;
      }
      for (auto& transfer : added) {
        if (curl_multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
          finish(std::move(transfer),
                 std::unexpected(error(HttpError::Code::Setup, "could not start the transfer")));
          continue;
        }
        transfer->last_moved = Clock::now();
        auto id = transfer->id;
        active_.emplace(id, std::move(transfer));
      }
      if (!added.empty()) {
        parked_.clear();  // a new request may have to write on a connection that rests
      }
      for (auto id : cancelled) {
        remove_and_finish(
            id, std::unexpected(error(HttpError::Code::Cancelled, "the request was cancelled")));
      }
      if (stopping) {
        std::vector<std::uint64_t> ids;
        for (const auto& entry : active_) {
          ids.push_back(entry.first);
        }
        for (auto id : ids) {
          remove_and_finish(id, std::unexpected(error(HttpError::Code::ClientClosed,
                                                      "the HTTP client was shut down")));
        }
        return;
      }
      wait_and_act(end_stalled_transfers());
    }
  }

  CURLM* multi_;
  int wake_fd_;
  Limits limits_;
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancelled_;
  bool stopping_ = false;
  std::thread thread_;
  // Transfer thread only.
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;
  std::uint64_t completed_ = 0;
  std::unordered_map<curl_socket_t, int> sockets_;  // what libcurl waits for on each
  std::unordered_map<curl_socket_t, Parked> parked_;
  std::optional<Clock::time_point> timer_;
  std::vector<pollfd> poll_set_;
};

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(Limits limits) {
  ensure_curl_global_init();
  int wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd < 0) {
    return std::unexpected(error(HttpError::Code::Setup, "could not create a wake-up descriptor"));
  }
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    ::close(wake_fd);
    return std::unexpected(error(HttpError::Code::Setup, "could not create a transfer queue"));
  }
  auto engine = std::make_shared<Engine>(multi, wake_fd, limits);
  try {
    engine->start();
  } catch (const std::system_error& e) {
    return std::unexpected(error(HttpError::Code::Setup,
                                 fmt::format("could not start the transfer thread: {}", e.what())));
  }
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(engine)));
}

HttpClient::HttpClient(std::shared_ptr<Engine> engine) : engine_(std::move(engine)) {}

HttpClient::~HttpClient() {
  engine_->stop();
}

namespace {

// Not a coroutine on purpose: g++ 12 destroys a temporary made inside a co_await expression
// twice (a lambda with captures included), which dropped the engine's reference count.
runtime::Task<HttpResult> submit(std::shared_ptr<HttpClient::Engine> engine,
                                 std::unique_ptr<Transfer> transfer) {
  auto initiation = [engine](auto handler, std::unique_ptr<Transfer> transfer) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    transfer->completion = [handler = std::move(handler),
                            work = std::move(work)](HttpResult result) mutable {
      auto executor = work.get_executor();
      asio::post(executor,
                 [handler = std::move(handler), result = std::move(result),
                  work = std::move(work)]() mutable { std::move(handler)(std::move(result)); });
    };
    // Installed before submitting: once submitted, the transfer may finish at any moment.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<HttpClient::Engine>(engine),
                   id = transfer->id](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none) {
          if (auto alive = weak.lock()) {
            alive->cancel(id);
          }
        }
      });
    }
    engine->submit(std::move(transfer));
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResult)>(
      std::move(initiation), asio::use_awaitable, std::move(transfer));
}

}  // namespace

runtime::Task<HttpResult> HttpClient::send(Request request) {
  auto transfer = make_transfer(std::move(request), engine_->limits());
  if (!transfer) {
    co_return std::unexpected(std::move(transfer.error()));
  }
  (*transfer)->id = engine_->next_id();
  auto pending = submit(engine_, std::move(*transfer));
  auto result = co_await std::move(pending);
  if (!result && result.error().code == HttpError::Code::Cancelled) {
    // Like every cancelled operation of the runtime: the awaiting task ends here.
    throw std::system_error(asio::error::operation_aborted);
  }
  co_return result;
}

}  // namespace pelmora_desktop::http
