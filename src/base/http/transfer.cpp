/*
 * Turns a Request into a ready libcurl easy handle and gathers what the callbacks see into an
 * HttpResult. make_transfer() checks the headers and the URL, moves the bodies into the Transfer
 * and sets the options; a failure there returns before anything is sent. Later on_read() draws on
 * the body source, on_header() builds the response and lets on_final_headers() decide whether to
 * go on, and on_body() passes pieces to the sink or keeps them. A callback that stops the transfer
 * first records why, and outcome() looks at those marks before libcurl's own code.
 */
#include "src/base/http/detail/transfer.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <span>
#include <string_view>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <fmt/format.h>

#include "src/base/failure/callback_guard.h"

namespace pelmora_desktop::http {

// libcurl copies the line and returns the list's head, or null when out of memory. The old list is
// untouched then, so it stays owned here and is freed as usual.
bool CurlSlist::append(const std::string& line) {
  auto* grown = loaded_curl().slist_append(list, line.c_str());
  if (grown == nullptr) {
    return false;
  }
  list = grown;
  return true;
}

// The text is allocated by libcurl and has to go back through its own free; a part the URL lacks
// gives nullopt.
std::optional<std::string> CurlUrl::get(CURLUPart part) const {
  char* text = nullptr;
  if (loaded_curl().url_get(handle, part, &text, 0) != CURLUE_OK) {
    return std::nullopt;
  }
  std::string copy(text);
  loaded_curl().free(text);
  return copy;
}

namespace {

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
  // Tab passes, and so do bytes from 0x80 up; as signed chars these would be negative and fail the
  // test against 0x20.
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
  // The whole text has to be digits that fit 64 bits: "42" gives 42, while "42 ", "-1" and "42,
  // 42" give nullopt, which on_final_headers() treats like no length at all.
  if (failure != std::errc() || end != text.data() + text.size() || text.empty()) {
    return std::nullopt;
  }
  return value;
}

// Accepts literal addresses and no names, so "localhost" is not loopback here: what a name
// resolves to is not known at this point.
bool is_loopback_host(std::string_view host) {
  std::string text(host);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  // libcurl gives an IPv6 host with its brackets, which inet_pton() does not take: "[::1]" is
  // parsed as "::1".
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
  if (auto code = loaded_curl().url_set(url.handle, CURLUPART_URL, text.c_str(), CURLU_PATH_AS_IS);
      code != CURLUE_OK) {
    return std::unexpected(error(HttpError::Code::InvalidRequest,
                                 fmt::format("invalid URL: {}", loaded_curl().url_strerror(code))));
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

int status_of(std::string_view status_line) {
  // "HTTP/1.1 200 OK", "HTTP/2 200"
  auto blank = status_line.find(' ');
  if (blank == std::string_view::npos) {
    return 0;
  }
  auto code = trim(status_line.substr(blank + 1)).substr(0, 3);
  // "HTTP/1.1 404 Not Found" gives 404. Text that is no number leaves 0, which on_header() does
  // not take for a final answer.
  int value = 0;
  std::from_chars(code.data(), code.data() + code.size(), value);
  return value;
}

}  // namespace

bool Transfer::reads_body() const {
  // The sink comes first and overrides response_body. For KeepIfOk the answer depends on
  // response.status, so it holds once the final status line has been read.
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

bool Transfer::on_final_headers() {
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
    // on_header() then returns 0, which libcurl reports as a write error; this flag lets outcome()
    // give a success all the same.
    complete_at_headers = true;
    return false;
  }
  // A body of exactly the limit is kept: with 1048576, an announced 1048576 goes on and 1048577
  // stops here, before any of it is kept. Without an announced length on_body() does the counting.
  if (!chunk_sink && content_length && *content_length > body_limit) {
    body_too_large = true;
    return false;
  }
  return true;
}

std::uint64_t Transfer::bytes_moved() const {
  curl_off_t up = 0;
  curl_off_t down = 0;
  long request_bytes = 0;
  const auto& curl = loaded_curl();
  curl.easy_getinfo(easy, CURLINFO_SIZE_UPLOAD_T, &up);
  curl.easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl.easy_getinfo(easy, CURLINFO_REQUEST_SIZE, &request_bytes);
  return static_cast<std::uint64_t>(up) + static_cast<std::uint64_t>(down) +
         static_cast<std::uint64_t>(request_bytes) + header_bytes;
}

// Gives the moment by which the bytes in `moved` are used up at the set pace. With 2500 bytes
// moved, 1000 bytes/s and a grace of 5 s, 2500 / 1000 * 1000 gives 2000 ms and the remaining 500
// bytes give 500 ms, so the result is started + 7.5 s. Needs a pace to be set, and a `moved` that
// end_slow_transfers() has just refreshed.
Clock::time_point Transfer::behind_pace_at() const {
  const std::uint64_t speed = pace->bytes_per_second;
  // Whole seconds first, so that no product can overflow.
  const std::chrono::milliseconds earned(
      static_cast<std::int64_t>(moved / speed * 1000 + moved % speed * 1000 / speed));
  return started + pace->grace + earned;
}

HttpResult Transfer::outcome(CURLcode code) {
  // Tested first, because a transfer stopped on purpose at its headers arrives with an error code.
  if (complete_at_headers) {
    return std::move(response);
  }
  HttpError failure;
  // These come before the code: to libcurl an abort from a callback is a general failure, and the
  // reason is known here alone.
  if (source_error) {
    failure = error(HttpError::Code::BodySource, std::move(*source_error));
  } else if (sink_error) {
    failure = error(HttpError::Code::Sink, std::move(*sink_error));
  } else if (body_too_large) {
    failure = error(HttpError::Code::BodyTooLarge,
                    fmt::format("the answer is longer than {} bytes", body_limit));
  } else if (code == CURLE_OK) {
    long status = 0;
    loaded_curl().easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    response.status = static_cast<int>(status);
    return std::move(response);
  } else {
    std::string message = error_buffer[0] != '\0' ? std::string(error_buffer)
                                                  : std::string(loaded_curl().easy_strerror(code));
    auto kind = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL
                    ? HttpError::Code::InvalidRequest
                    : HttpError::Code::Transfer;
    failure = error(kind, std::move(message));
  }
  if (headers_done) {
    failure.status = response.status;
  }
  return std::unexpected(std::move(failure));
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  // Exceptions must not unwind through libcurl's C frames, hence the guard around each callback's
  // whole body. libcurl passes one header line per call, and a return value other than its length
  // ends the transfer.
  return base::guarded("http: the header callback threw", [&]() -> std::size_t {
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
      // In "HTTP/1.1 404 Not Found" the blanks are at 8 and 12, and the reason is what follows 12.
      // HTTP/2 sends no phrase, which leaves it empty.
      auto first_blank = line.find(' ');
      auto second_blank =
          first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
      if (second_blank != std::string_view::npos) {
        transfer->response.reason = std::string(trim(line.substr(second_blank + 1)));
      }
    } else if (trim(line).empty()) {
      // A blank line ends each header block. One below 200 is interim, so the next status line
      // starts over; from 200 on, on_final_headers() decides.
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
  return base::guarded("http: the body callback threw", [&]() -> std::size_t {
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
    // Checked before appending, so the kept body does not pass the limit: with a limit of 10 and 8
    // bytes held, 2 more fit, while 3 more stop the transfer and are dropped whole.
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
  return base::guarded("http: the read callback threw", [&]() -> std::size_t {
    auto* transfer = static_cast<Transfer*>(user);
    // Caps the reading at the promised length. A body of 300000 bytes with a buffer of 262144 goes
    // out as 262144 and 37856; after that room is 0, the source is not asked again and the
    // returned 0 tells libcurl the body is over.
    std::uint64_t left = transfer->body_length - transfer->body_sent;
    std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
    std::size_t filled = 0;
    while (filled < room) {
      auto piece = transfer->body_source(std::span<char>(buffer + filled, room - filled));
      if (!piece) {
        transfer->source_error = std::move(piece.error());
        return CURL_READFUNC_ABORT;
      }
      // Tested before it is added, as body_sent could otherwise pass body_length and `left` wrap
      // round to a huge number.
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

namespace {

std::expected<void, HttpError> check_request(const Request& request) {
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
  // A GET is set up without any body option, so a body given here would be dropped in silence; a
  // source or a length alone is enough to refuse it.
  if (request.method == Method::Get &&
      (!request.body.empty() || request.body_source || request.body_length != 0)) {
    return std::unexpected(error(HttpError::Code::InvalidRequest, "a GET request has no body"));
  }
  return {};
}

// The body going out (a fixed one is streamed from memory like any other) and what becomes of
// the answer's.
void take_bodies(Transfer& transfer, Request& request) {
  if (request.body_source) {
    transfer.body_source = std::move(request.body_source);
    transfer.body_length = request.body_length;
  } else {
    // Read before the body is moved into the lambda below, which leaves request.body unspecified.
    transfer.body_length = request.body.size();
    transfer.body_source =
        [body = std::move(request.body), offset = std::size_t{0}](
            std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
      auto n = std::min(buffer.size(), body.size() - offset);
      std::copy_n(body.data() + offset, n, buffer.data());
      offset += n;
      return n;
    };
  }
  transfer.response_body = request.response_body;
  transfer.body_limit = request.body_limit;
  transfer.chunk_sink = std::move(request.chunk_sink);
}

// Options of one easy handle, set in turn: the first failure is kept and the rest are skipped.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  // libcurl's setopt takes its value as a C variadic argument, so Value has to be the very type
  // the option expects; that is why callers write 1L or cast to long or curl_off_t.
  template <class Value>
  void set(CURLoption option, Value value) {
    if (code_ == CURLE_OK) {
      code_ = loaded_curl().easy_setopt(easy_, option, value);
    }
  }
  CURLcode code() const { return code_; }

 private:
  CURL* easy_;
  CURLcode code_ = CURLE_OK;
};

std::expected<void, HttpError> set_headers(EasyOptions& options, Transfer& transfer,
                                           const Request& request) {
  bool has_content_type = false;
  bool has_expect = false;
  for (const auto& [name, value] : request.headers) {
    // Names compare without case, so the caller's own "expect" also keeps the line below from
    // being added.
    has_content_type = has_content_type || equals_ignoring_case(name, "Content-Type");
    has_expect = has_expect || equals_ignoring_case(name, "Expect");
    // "Name:" alone would tell libcurl to drop the header; "Name;" sends it empty.
    auto line = value.empty() ? name + ";" : fmt::format("{}: {}", name, value);
    if (!transfer.header_list.append(line)) {
      return std::unexpected(error(HttpError::Code::Setup, "out of memory for headers"));
    }
  }
  // libcurl would otherwise add a form content type to a POST and wait for 100-continue on
  // uploads; neither is the caller's.
  if (request.method == Method::Post && !has_content_type &&
      !transfer.header_list.append("Content-Type:")) {
    return std::unexpected(error(HttpError::Code::Setup, "out of memory for headers"));
  }
  if (!has_expect && !transfer.header_list.append("Expect:")) {
    return std::unexpected(error(HttpError::Code::Setup, "out of memory for headers"));
  }
  // libcurl keeps the pointer and makes no copy, so the list is set once complete and has to
  // outlive the easy handle; ~Transfer() cleans the handle up before the members go.
  options.set(CURLOPT_HTTPHEADER, transfer.header_list.list);
  return {};
}

// Where the request goes, and over what.
void set_target(EasyOptions& options, Transfer& transfer, HttpVersion version) {
  options.set(CURLOPT_CURLU, transfer.url.handle);
  options.set(CURLOPT_PATH_AS_IS, 1L);
  // A URL from a peer must never reach file:, ftp: or any other of libcurl's protocols.
  options.set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  if (version == HttpVersion::Http1_1) {
    options.set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  }
}

void set_method_and_body(EasyOptions& options, Method method, std::uint64_t body_length) {
  auto length = static_cast<curl_off_t>(body_length);
  switch (method) {
    case Method::Get:
      options.set(CURLOPT_HTTPGET, 1L);
      break;
    case Method::Post:
      options.set(CURLOPT_POST, 1L);
      // With no POSTFIELDS set, libcurl takes the body from on_read(); the size makes it send a
      // Content-Length instead of chunks.
      options.set(CURLOPT_POSTFIELDSIZE_LARGE, length);
      break;
    case Method::Put:
      options.set(CURLOPT_UPLOAD, 1L);
      options.set(CURLOPT_INFILESIZE_LARGE, length);
      break;
  }
}

// Every callback, and the handle's own lookup (CURLINFO_PRIVATE), leads back to the transfer.
void set_callbacks(EasyOptions& options, Transfer& transfer) {
  // A bare pointer: make_transfer() holds the Transfer in a unique_ptr, so it keeps its address
  // when ownership passes on.
  auto* user = static_cast<void*>(&transfer);
  options.set(CURLOPT_PRIVATE, user);
  options.set(CURLOPT_ERRORBUFFER, transfer.error_buffer);
  options.set(CURLOPT_HEADERFUNCTION, &on_header);
  options.set(CURLOPT_HEADERDATA, user);
  options.set(CURLOPT_WRITEFUNCTION, &on_body);
  options.set(CURLOPT_WRITEDATA, user);
  options.set(CURLOPT_READFUNCTION, &on_read);
  options.set(CURLOPT_READDATA, user);
  options.set(CURLOPT_UPLOAD_BUFFERSIZE, static_cast<long>(upload_buffer_bytes));
}

void set_limits(EasyOptions& options, const Request& request, const Limits& limits) {
  // Keeps libcurl from using signals for its timeouts, which would not suit a program with several
  // threads.
  options.set(CURLOPT_NOSIGNAL, 1L);
  options.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  if (request.timeout) {
    options.set(CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout->count()));
  }
}

}  // namespace

std::expected<std::unique_ptr<Transfer>, HttpError> make_transfer(Request request,
                                                                  const Limits& limits) {
  // Has to come before take_bodies(), which moves the body, source and sink out of the request.
  if (auto checked = check_request(request); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto transfer = std::make_unique<Transfer>();
  if (auto parsed = parse_request_url(transfer->url, request.url); !parsed) {
    return std::unexpected(std::move(parsed.error()));
  }
  transfer->easy = loaded_curl().easy_init();
  if (transfer->easy == nullptr) {
    return std::unexpected(error(HttpError::Code::Setup, "could not create a transfer handle"));
  }
  take_bodies(*transfer, request);
  // A speed of 0 means no pace and is dropped here, since behind_pace_at() divides by it.
  if (request.lowest_average_speed && request.lowest_average_speed->bytes_per_second > 0) {
    transfer->pace = request.lowest_average_speed;
  }
  EasyOptions options(transfer->easy);
  if (auto headers = set_headers(options, *transfer, request); !headers) {
    return std::unexpected(std::move(headers.error()));
  }
  set_target(options, *transfer, request.http_version);
  set_method_and_body(options, request.method, transfer->body_length);
  set_callbacks(options, *transfer);
  set_limits(options, request, limits);
  // One test covers the option calls above, because EasyOptions keeps the first failure.
  if (options.code() != CURLE_OK) {
    return std::unexpected(
        error(HttpError::Code::InvalidRequest, loaded_curl().easy_strerror(options.code())));
  }
  return transfer;
}

}  // namespace pelmora_desktop::http
