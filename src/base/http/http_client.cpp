#include "src/base/http/http_client.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <pthread.h>

#include <curl/curl.h>
#include <fmt/format.h>

namespace pelmora_desktop::http {

namespace {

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

}  // namespace

// One request in flight. Owned by the send() coroutine until submitted, then by the transfer
// thread, which destroys it (closing whatever the body source holds) before completing.
struct Transfer {
  std::uint64_t id = 0;
  CURL* easy = nullptr;
  CurlSlist header_list;
  BodySource body_source;
  std::uint64_t body_length = 0;
  std::uint64_t body_sent = 0;
  ResponseBody response_body = ResponseBody::Keep;
  Response response;
  std::optional<std::string> source_error;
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
};

namespace {

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    // A new status line (interim 1xx answers come first): only the last response counts.
    transfer->response.headers.clear();
    transfer->response.reason.clear();
    auto first_blank = line.find(' ');
    auto second_blank =
        first_blank == std::string_view::npos ? first_blank : line.find(' ', first_blank + 1);
    if (second_blank != std::string_view::npos) {
      transfer->response.reason = std::string(trim(line.substr(second_blank + 1)));
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    transfer->response.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                            std::string(trim(line.substr(colon + 1))));
  }
  return size * count;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->response_body == ResponseBody::Keep) {
    transfer->response.body.append(data, size * count);
  }
  return size * count;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  std::uint64_t left = transfer->body_length - transfer->body_sent;
  std::size_t room = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, left));
  if (room == 0) {
    return 0;
  }
  auto piece = transfer->body_source(std::span<char>(buffer, room));
  if (!piece) {
    transfer->source_error = std::move(piece.error());
    return CURL_READFUNC_ABORT;
  }
  if (*piece > room) {
    transfer->source_error = "body source wrote past its buffer";
    return CURL_READFUNC_ABORT;
  }
  if (*piece == 0) {
    // Ending early would leave the server waiting for bytes that the length promised.
    transfer->source_error =
        fmt::format("body ended after {} of {} bytes", transfer->body_sent, transfer->body_length);
    return CURL_READFUNC_ABORT;
  }
  transfer->body_sent += *piece;
  return *piece;
}

void ensure_curl_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::expected<std::unique_ptr<Transfer>, HttpError> make_transfer(Request request) {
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
  set(CURLOPT_URL, request.url.c_str());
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
  set(CURLOPT_HTTPHEADER, transfer->header_list.list);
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
  if (code != CURLE_OK) {
    return std::unexpected(error(HttpError::Code::InvalidRequest, curl_easy_strerror(code)));
  }
  return transfer;
}

HttpError transfer_error(Transfer& transfer, CURLcode code) {
  if (transfer.source_error) {
    return error(HttpError::Code::BodySource, std::move(*transfer.source_error));
  }
  std::string message = transfer.error_buffer[0] != '\0' ? std::string(transfer.error_buffer)
                                                         : std::string(curl_easy_strerror(code));
  auto kind = code == CURLE_URL_MALFORMAT || code == CURLE_UNSUPPORTED_PROTOCOL
                  ? HttpError::Code::InvalidRequest
                  : HttpError::Code::Transfer;
  return error(kind, std::move(message));
}

}  // namespace

class HttpClient::Engine : public std::enable_shared_from_this<Engine> {
 public:
  explicit Engine(CURLM* multi) : multi_(multi) {}
  ~Engine() { curl_multi_cleanup(multi_); }

  void start() {
    thread_ = std::thread([self = shared_from_this()] {
      pthread_setname_np(pthread_self(), "pelmora-http");
      self->run();
    });
  }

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
    curl_multi_wakeup(multi_);
  }

  // Any thread. An id that already finished is ignored.
  void cancel(std::uint64_t id) {
    {
      std::lock_guard lock(mutex_);
      cancelled_.push_back(id);
    }
    curl_multi_wakeup(multi_);
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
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
  static void finish(std::unique_ptr<Transfer> transfer, HttpResult result) {
    auto completion = std::move(transfer->completion);
    // Close the body source (and its file) before the awaiting task sees the result.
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
    curl_multi_remove_handle(multi_, transfer->easy);
    finish(std::move(transfer), std::move(result));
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
        auto id = transfer->id;
        active_.emplace(id, std::move(transfer));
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

      int running = 0;
      curl_multi_perform(multi_, &running);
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
        HttpResult result;
        if (code == CURLE_OK) {
          long status = 0;
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
          transfer->response.status = static_cast<int>(status);
          result = std::move(transfer->response);
        } else {
          result = std::unexpected(transfer_error(*transfer, code));
        }
        remove_and_finish(transfer->id, std::move(result));
      }
      // Woken early by curl_multi_wakeup for new requests, cancellations and shutdown.
      curl_multi_poll(multi_, nullptr, 0, 60'000, nullptr);
    }
  }

  CURLM* multi_;
  std::atomic<std::uint64_t> next_id_{0};
  std::mutex mutex_;
  std::vector<std::unique_ptr<Transfer>> incoming_;
  std::vector<std::uint64_t> cancelled_;
  bool stopping_ = false;
  std::thread thread_;
  std::unordered_map<std::uint64_t, std::unique_ptr<Transfer>> active_;  // transfer thread only
};

std::expected<std::shared_ptr<HttpClient>, HttpError> HttpClient::create() {
  ensure_curl_global_init();
  CURLM* multi = curl_multi_init();
  if (multi == nullptr) {
    return std::unexpected(error(HttpError::Code::Setup, "could not create a transfer queue"));
  }
  auto engine = std::make_shared<Engine>(multi);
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
  auto transfer = make_transfer(std::move(request));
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
