#include "tests/support/standin/http2_front.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

namespace pelmora_desktop::test_support::standin::detail {

namespace {

std::unexpected<StandinError> fail(StandinError::Code code, std::string message) {
  return std::unexpected(StandinError{code, std::move(message)});
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct Answer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;
};

// Reads the routes' HTTP/1.1 answer; interim 1xx blocks are passed over.
Answer read_answer(std::string_view bytes) {
  Answer answer;
  for (;;) {
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) return answer;
    std::string_view head = bytes.substr(0, head_end);
    bytes.remove_prefix(head_end + 4);
    const auto line_end = head.find("\r\n");
    const std::string_view status_line = head.substr(0, line_end);
    answer.status =
        std::atoi(std::string(status_line.substr(status_line.find(' ') + 1, 3)).c_str());
    answer.headers.clear();
    head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
    while (!head.empty()) {
      const auto end = head.find("\r\n");
      const std::string_view line = head.substr(0, end);
      head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
      const auto colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      answer.headers.emplace_back(lower(line.substr(0, colon)), std::string(value));
    }
    if (answer.status >= 200) break;
  }
  const auto header = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& [key, value] : answer.headers) {
      if (key == name) return value;
    }
    return std::nullopt;
  };
  if (header("transfer-encoding").value_or("") == "chunked") {
    while (!bytes.empty()) {
      const auto size_end = bytes.find("\r\n");
      const std::size_t size =
          std::strtoul(std::string(bytes.substr(0, size_end)).c_str(), nullptr, 16);
      bytes.remove_prefix(size_end + 2);
      if (size == 0) break;
      answer.body.append(bytes.substr(0, size));
      bytes.remove_prefix(std::min(bytes.size(), size + 2));
    }
  } else if (auto length = header("content-length")) {
    answer.body = std::string(bytes.substr(0, std::strtoull(length->c_str(), nullptr, 10)));
  } else {
    answer.body = std::string(bytes);
  }
  // What belongs to one HTTP/1.1 connection has no place in HTTP/2.
  std::erase_if(answer.headers, [](const auto& entry) {
    return entry.first == "connection" || entry.first == "keep-alive" ||
           entry.first == "transfer-encoding" || entry.first == "proxy-connection" ||
           entry.first == "upgrade";
  });
  return answer;
}

// A client may send this far ahead of what the routes have read: wide enough that a loopback
// transfer never waits for credit, narrow enough to bound what a stream holds.
constexpr std::int32_t stream_window = 16 << 20;
constexpr std::int32_t connection_window = 64 << 20;
// Credit for what the routes read goes back in batches this large, and whenever they wait.
constexpr std::size_t credit_batch = 1 << 20;
// TLS bytes taken from the socket per pass.
constexpr std::size_t read_bytes = 256 << 10;

// Wakes a connection's thread out of its wait; any thread.
class Wakeup {
 public:
  Wakeup() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;
  ~Wakeup() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }
  void wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
  }
  void drain() const {
    std::uint64_t count = 0;
    [[maybe_unused]] const auto n = ::read(fd_, &count, sizeof count);
  }

 private:
  int fd_;
};

// One request stream. The connection thread fills in the request and hands over body bytes as
// they arrive; the request's exchange thread takes them and leaves the routes' answer.
struct RequestStream {
  std::int32_t id = 0;
  std::string method;
  std::string path;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;

  std::mutex mutex;
  std::condition_variable arrived;
  std::deque<std::string> pending;  // body bytes the routes have not read yet
  std::size_t pending_offset = 0;   // into pending.front()
  std::size_t pending_bytes = 0;
  std::size_t unreported = 0;         // read by the routes; credit not yet given back
  bool ended = false;                 // the body's last frame arrived
  bool aborted = false;               // the client reset the stream, or the connection ended
  std::optional<std::string> answer;  // the routes' HTTP/1.1 answer, once they returned

  // Connection thread only.
  bool closed = false;
  bool answered = false;
  std::string answer_body;
  std::size_t answer_sent = 0;
  std::thread exchange;
};

// A stream of one connection to the stand-in's address, whatever carries its bytes.
class ConnectionStream : public httplib::Stream {
 public:
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = standin_port;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
};

// HTTP/1.1 straight over the connection's TLS session. A read waits for bytes and fails once the
// client is gone or the front stops (which shuts the socket down).
class TlsStream final : public ConnectionStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    std::size_t n = 0;
    return SSL_read_ex(ssl_, ptr, size, &n) == 1 ? static_cast<ssize_t>(n) : -1;
  }
  ssize_t write(const char* ptr, size_t size) override {
    std::size_t sent = 0;
    while (sent < size) {
      std::size_t n = 0;
      if (SSL_write_ex(ssl_, ptr + sent, size - sent, &n) != 1) return -1;
      sent += n;
    }
    return static_cast<ssize_t>(size);
  }

 private:
  SSL* ssl_;
};

// The routes' side of one exchange: the request head, then the body as it arrives (chunked when
// the client announced no length), and the answer collected in memory.
class ExchangeStream final : public ConnectionStream {
 public:
  ExchangeStream(RequestStream& stream, const Wakeup& wakeup, std::string head, bool chunked)
      : stream_(stream), wakeup_(wakeup), head_(std::move(head)), chunked_(chunked) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    if (head_read_ < head_.size()) return copy_out(head_, head_read_, ptr, size);
    if (!chunked_) return take(ptr, size);
    if (frame_read_ == frame_.size()) {
      if (last_frame_) return 0;
      char piece[16384];
      const ssize_t n = take(piece, sizeof piece);
      if (n < 0) return n;
      last_frame_ = n == 0;
      frame_ = last_frame_ ? std::string("0\r\n\r\n")
                           : fmt::format("{:x}\r\n{}\r\n", n,
                                         std::string_view(piece, static_cast<std::size_t>(n)));
      frame_read_ = 0;
    }
    return copy_out(frame_, frame_read_, ptr, size);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  std::string take_output() { return std::move(out_); }

 private:
  static ssize_t copy_out(const std::string& from, std::size_t& at, char* ptr, std::size_t size) {
    const std::size_t n = std::min(size, from.size() - at);
    std::memcpy(ptr, from.data() + at, n);
    at += n;
    return static_cast<ssize_t>(n);
  }

  // Waits for body bytes: 0 at the body's end, -1 when the client gave up on it.
  ssize_t take(char* ptr, std::size_t size) {
    std::unique_lock lock(stream_.mutex);
    for (;;) {
      if (stream_.aborted) return -1;
      if (stream_.pending_bytes > 0) break;
      if (stream_.ended) return 0;
      // What was read must go back as credit now, or the client may never send more.
      if (stream_.unreported > 0) wakeup_.wake();
      stream_.arrived.wait(lock);
    }
    std::size_t taken = 0;
    while (taken < size && !stream_.pending.empty()) {
      const std::string& front = stream_.pending.front();
      const std::size_t n = std::min(size - taken, front.size() - stream_.pending_offset);
      std::memcpy(ptr + taken, front.data() + stream_.pending_offset, n);
      taken += n;
      stream_.pending_offset += n;
      if (stream_.pending_offset == front.size()) {
        stream_.pending.pop_front();
        stream_.pending_offset = 0;
      }
    }
    stream_.pending_bytes -= taken;
    const std::size_t before = stream_.unreported;
    stream_.unreported += taken;
    if (before < credit_batch && stream_.unreported >= credit_batch) wakeup_.wake();
    return static_cast<ssize_t>(taken);
  }

  RequestStream& stream_;
  const Wakeup& wakeup_;
  std::string head_;
  std::size_t head_read_ = 0;
  bool chunked_;
  std::string frame_;
  std::size_t frame_read_ = 0;
  bool last_frame_ = false;
  std::string out_;
};

// Runs on the request's own thread: the routes read the body while it still arrives.
void run_exchange(RouteServer& routes, RequestStream& stream, const Wakeup& wakeup, bool has_body) {
  std::string head =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", stream.method, stream.path, stream.authority);
  bool has_length = false;
  for (const auto& [name, value] : stream.headers) {
    has_length = has_length || name == "content-length";
    head += fmt::format("{}: {}\r\n", name, value);
  }
  const bool chunked = has_body && !has_length;
  if (chunked) head += "transfer-encoding: chunked\r\n";
  head += "\r\n";
  ExchangeStream exchange(stream, wakeup, std::move(head), chunked);
  routes.exchange(exchange);
  {
    std::scoped_lock lock(stream.mutex);
    stream.answer = exchange.take_output();
  }
  wakeup.wake();
}

struct Connection {
  SSL* ssl = nullptr;
  RouteServer* routes = nullptr;
  std::atomic<std::size_t>* requests = nullptr;
  nghttp2_session* session = nullptr;
  Wakeup wakeup;
  // Every stream that nghttp2 still knows or whose exchange still runs.
  std::map<std::int32_t, std::unique_ptr<RequestStream>> streams;
};

RequestStream* stream_of(Connection& connection, std::int32_t id) {
  auto found = connection.streams.find(id);
  return found == connection.streams.end() || found->second->closed ? nullptr : found->second.get();
}

ssize_t send_frames(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  std::size_t sent = 0;
  while (sent < length) {
    const int n = SSL_write(connection.ssl, data + sent, static_cast<int>(length - sent));
    if (n <= 0) return NGHTTP2_ERR_CALLBACK_FAILURE;
    sent += static_cast<std::size_t>(n);
  }
  return static_cast<ssize_t>(length);
}

int begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    auto stream = std::make_unique<RequestStream>();
    stream->id = frame->hd.stream_id;
    static_cast<Connection*>(user)->streams[frame->hd.stream_id] = std::move(stream);
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* user) {
  RequestStream* stream = stream_of(*static_cast<Connection*>(user), frame->hd.stream_id);
  // Trailers never reach the routes.
  if (stream == nullptr || stream->exchange.joinable()) return 0;
  const std::string_view key(reinterpret_cast<const char*>(name), name_length);
  std::string text(reinterpret_cast<const char*>(value), value_length);
  if (key == ":method") {
    stream->method = std::move(text);
  } else if (key == ":path") {
    stream->path = std::move(text);
  } else if (key == ":authority") {
    stream->authority = std::move(text);
  } else if (!key.starts_with(':')) {
    stream->headers.emplace_back(std::string(key), std::move(text));
  }
  return 0;
}

int on_data(nghttp2_session* session, uint8_t, int32_t stream_id, const uint8_t* data,
            size_t length, void* user) {
  RequestStream* stream = stream_of(*static_cast<Connection*>(user), stream_id);
  if (stream == nullptr || stream->answered) {
    // Nobody reads it: give the credit back at once.
    nghttp2_session_consume(session, stream_id, length);
    return 0;
  }
  {
    std::scoped_lock lock(stream->mutex);
    stream->pending.emplace_back(reinterpret_cast<const char*>(data), length);
    stream->pending_bytes += length;
  }
  stream->arrived.notify_one();
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  RequestStream* stream = stream_of(connection, frame->hd.stream_id);
  if (stream == nullptr) return 0;
  const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    stream->ended = ends;
    stream->exchange = std::thread([&connection, stream, has_body = !ends] {
      run_exchange(*connection.routes, *stream, connection.wakeup, has_body);
    });
    return 0;
  }
  if (ends) {
    {
      std::scoped_lock lock(stream->mutex);
      stream->ended = true;
    }
    stream->arrived.notify_one();
  }
  return 0;
}

int on_close(nghttp2_session* session, int32_t stream_id, uint32_t, void* user) {
  auto& connection = *static_cast<Connection*>(user);
  auto found = connection.streams.find(stream_id);
  if (found == connection.streams.end()) return 0;
  RequestStream& stream = *found->second;
  std::size_t unconsumed = 0;
  {
    std::scoped_lock lock(stream.mutex);
    stream.aborted = !stream.ended;
    unconsumed = stream.unreported + stream.pending_bytes;
    stream.unreported = 0;
    stream.pending.clear();
    stream.pending_bytes = 0;
  }
  stream.arrived.notify_one();
  stream.closed = true;
  // The stream's window is gone with it; the connection's must get its share back.
  if (unconsumed > 0) nghttp2_session_consume_connection(session, unconsumed);
  if (!stream.exchange.joinable()) connection.streams.erase(found);
  return 0;
}

ssize_t read_answer_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<RequestStream*>(source->ptr);
  const std::size_t n = std::min(length, stream.answer_body.size() - stream.answer_sent);
  std::memcpy(buffer, stream.answer_body.data() + stream.answer_sent, n);
  stream.answer_sent += n;
  if (stream.answer_sent == stream.answer_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Submits the routes' answer on the stream.
void submit_answer(Connection& connection, RequestStream& stream, std::string bytes) {
  Answer answer = read_answer(bytes);
  ++*connection.requests;
  const std::string status = std::to_string(answer.status);
  std::vector<nghttp2_nv> fields;
  auto add = [&fields](const std::string& name, const std::string& value) {
    fields.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                      value.size(), NGHTTP2_NV_FLAG_NONE});
  };
  const std::string status_name = ":status";
  add(status_name, status);
  for (const auto& [name, value] : answer.headers) add(name, value);
  stream.answer_body = std::move(answer.body);
  nghttp2_data_provider provider{};
  provider.source.ptr = &stream;
  provider.read_callback = read_answer_body;
  nghttp2_submit_response(connection.session, stream.id, fields.data(), fields.size(),
                          stream.answer_body.empty() ? nullptr : &provider);
}

// Gives back credit for what the routes read and submits the answers they finished.
void settle(Connection& connection) {
  for (auto it = connection.streams.begin(); it != connection.streams.end();) {
    RequestStream& stream = *it->second;
    std::size_t credit = 0;
    std::optional<std::string> answer;
    {
      std::scoped_lock lock(stream.mutex);
      credit = std::exchange(stream.unreported, 0);
      if (!stream.answered && stream.answer) {
        answer = std::move(stream.answer);
        // Whatever the routes left unread goes back as credit with it.
        credit += stream.pending_bytes;
        stream.pending.clear();
        stream.pending_bytes = 0;
      }
    }
    if (credit > 0 && !stream.closed)
      nghttp2_session_consume(connection.session, stream.id, credit);
    if (answer) {
      stream.exchange.join();
      stream.answered = true;
      if (!stream.closed) submit_answer(connection, stream, std::move(*answer));
    }
    if (stream.closed && !stream.exchange.joinable()) {
      it = connection.streams.erase(it);
    } else {
      ++it;
    }
  }
}

// Moves frames both ways until the client goes or the connection fails.
void pump(Connection& connection, int fd) {
  std::vector<unsigned char> buffer(read_bytes);
  for (;;) {
    settle(connection);
    if (nghttp2_session_send(connection.session) != 0) return;
    if (nghttp2_session_want_read(connection.session) == 0 &&
        nghttp2_session_want_write(connection.session) == 0) {
      return;
    }
    if (SSL_has_pending(connection.ssl) == 0) {
      pollfd waiting[] = {{fd, POLLIN, 0}, {connection.wakeup.fd(), POLLIN, 0}};
      if (::poll(waiting, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (waiting[1].revents != 0) connection.wakeup.drain();
      if (waiting[0].revents == 0) continue;
    }
    std::size_t filled = 0;
    do {
      std::size_t n = 0;
      if (SSL_read_ex(connection.ssl, buffer.data() + filled, buffer.size() - filled, &n) != 1) {
        if (filled == 0) return;
        break;
      }
      filled += n;
    } while (filled < buffer.size() && SSL_has_pending(connection.ssl) != 0);
    if (nghttp2_session_mem_recv(connection.session, buffer.data(), filled) < 0) return;
  }
}

// HTTP/2 where the client offers it; HTTP/1.1 for one that asks for it alone or names nothing.
int select_protocol(SSL*, const unsigned char** out, unsigned char* out_length,
                    const unsigned char* in, unsigned int in_length, void*) {
  static const unsigned char offered[] = "\x02h2\x08http/1.1";
  if (SSL_select_next_proto(const_cast<unsigned char**>(out), out_length, offered,
                            sizeof offered - 1, in, in_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // only protocols we cannot speak were offered
  }
  return SSL_TLSEXT_ERR_OK;
}

bool negotiated_http2(const SSL* ssl) {
  const unsigned char* protocol = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &protocol, &length);
  return std::string_view(reinterpret_cast<const char*>(protocol), length) == "h2";
}

}  // namespace

void RouteServer::exchange(httplib::Stream& stream) {
  bool closed = false;
  process_request(stream, /*close_connection=*/true, closed,
                  [](httplib::Request& request) { request.version = "HTTP/2"; });
}

void RouteServer::serve_http1(httplib::Stream& stream) {
  // As cpp-httplib's own server keeps a connection: up to its count of requests, then it closes.
  for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
    bool closed = false;
    if (!process_request(stream, /*close_connection=*/left == 1, closed,
                         [](httplib::Request&) {}) ||
        closed) {
      return;
    }
  }
}

struct Http2Front::TlsContext {
  SSL_CTX* context = nullptr;
  ~TlsContext() { SSL_CTX_free(context); }
};

std::expected<std::unique_ptr<Http2Front>, StandinError> Http2Front::start(
    const Endpoint& endpoint, const StandinServer::Routes& routes) {
  std::unique_ptr<Http2Front> front(new Http2Front());
  if (routes) routes(front->routes_);

  front->tls_ = std::make_unique<TlsContext>();
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  front->tls_->context = context;
  if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate_chain_file(context, endpoint.certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, endpoint.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(context) != 1) {
    return fail(StandinError::Code::CertificateUnusable,
                fmt::format("TLS context refused {} / {}", endpoint.certificate.string(),
                            endpoint.key.string()));
  }
  SSL_CTX_set_alpn_select_cb(context, select_protocol, nullptr);
  // Several records per read from the socket instead of one.
  SSL_CTX_set_read_ahead(context, 1);
  SSL_CTX_set_default_read_buffer_len(context, read_bytes);

  front->listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(front->listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(standin_port);
  if (front->listener_ < 0 ||
      ::inet_pton(AF_INET, endpoint.address.c_str(), &where.sin_addr) != 1 ||
      ::bind(front->listener_, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 ||
      ::listen(front->listener_, 16) != 0) {
    return fail(StandinError::Code::BindFailed,
                fmt::format("cannot listen on {}:{} for {}", endpoint.address, standin_port,
                            endpoint.name));
  }
  // The socket queues connections from here on, so a client may connect at once.
  front->acceptor_ = std::thread([raw = front.get()] { raw->accept_loop(); });
  return front;
}

Http2Front::~Http2Front() {
  stop();
}

void Http2Front::stop() {
  if (stopping_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::scoped_lock lock(mutex_);
    // Wakes every connection thread out of its read.
    for (int fd : connections_) ::shutdown(fd, SHUT_RDWR);
    workers.swap(workers_);
  }
  for (auto& worker : workers) worker.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void Http2Front::accept_loop() {
  while (!stopping_.load()) {
    pollfd waiting{listener_, POLLIN, 0};
    if (::poll(&waiting, 1, 50) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::scoped_lock lock(mutex_);
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    connections_.push_back(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void Http2Front::serve(int fd) {
  // Window updates and answers are small writes: Nagle's wait for an acknowledgement would
  // hold each one back.
  int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  SSL* ssl = SSL_new(tls_->context);
  SSL_set_fd(ssl, fd);
  if (SSL_accept(ssl) == 1) {
    if (negotiated_http2(ssl)) {
      serve_http2(ssl, fd);
    } else {
      TlsStream stream(ssl);
      routes_.serve_http1(stream);
    }
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  std::scoped_lock lock(mutex_);
  ::close(fd);
  std::erase(connections_, fd);
}

void Http2Front::serve_http2(SSL* ssl, int fd) {
  Connection connection;
  connection.ssl = ssl;
  connection.routes = &routes_;
  connection.requests = &requests_;
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* options = nullptr;
  if (connection.wakeup.fd() >= 0 && nghttp2_session_callbacks_new(&callbacks) == 0 &&
      nghttp2_option_new(&options) == 0) {
    nghttp2_session_callbacks_set_send_callback(callbacks, send_frames);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    // Credit goes back as the routes read, not as frames arrive.
    nghttp2_option_set_no_auto_window_update(options, 1);
    if (nghttp2_session_server_new2(&connection.session, callbacks, &connection, options) == 0) {
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
                                           {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, stream_window}};
      nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 2);
      nghttp2_session_set_local_window_size(connection.session, NGHTTP2_FLAG_NONE, 0,
                                            connection_window);
      pump(connection, fd);
      // Exchanges still reading a body learn that it will not come, and end before the state
      // they use goes away.
      for (auto& [id, stream] : connection.streams) {
        {
          std::scoped_lock lock(stream->mutex);
          stream->aborted = true;
        }
        stream->arrived.notify_one();
      }
      for (auto& [id, stream] : connection.streams) {
        if (stream->exchange.joinable()) stream->exchange.join();
      }
      nghttp2_session_del(connection.session);
    }
  }
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
}

}  // namespace pelmora_desktop::test_support::standin::detail
