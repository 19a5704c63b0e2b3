#include "tests/support/standin/http2_front.h"

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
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

// One HTTP/1.1 exchange as the routes' server sees it: the request read from memory, the answer
// written to memory.
class MemoryStream final : public httplib::Stream {
 public:
  explicit MemoryStream(std::string in) : in_(std::move(in)) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    const std::size_t n = std::min(size, in_.size() - read_);
    std::memcpy(ptr, in_.data() + read_, n);
    read_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out_.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = standin_port;
  }
  socket_t socket() const override { return INVALID_SOCKET; }
  std::string take_output() { return std::move(out_); }

 private:
  std::string in_;
  std::size_t read_ = 0;
  std::string out_;
};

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

// One request stream of a connection.
struct Stream {
  std::string method;
  std::string path;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string answer_body;
  std::size_t answer_sent = 0;
};

struct Connection {
  SSL* ssl = nullptr;
  RouteServer* routes = nullptr;
  std::atomic<std::size_t>* requests = nullptr;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::unique_ptr<Stream>> streams;
  std::vector<std::int32_t> complete;
};

Stream* stream_of(Connection& connection, std::int32_t id) {
  auto found = connection.streams.find(id);
  return found == connection.streams.end() ? nullptr : found->second.get();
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
    static_cast<Connection*>(user)->streams[frame->hd.stream_id] = std::make_unique<Stream>();
  }
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t name_length,
              const uint8_t* value, size_t value_length, uint8_t, void* user) {
  Stream* stream = stream_of(*static_cast<Connection*>(user), frame->hd.stream_id);
  if (stream == nullptr) return 0;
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

int on_data(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t length,
            void* user) {
  if (Stream* stream = stream_of(*static_cast<Connection*>(user), stream_id)) {
    stream->body.append(reinterpret_cast<const char*>(data), length);
  }
  return 0;
}

int on_frame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  const bool ends = (frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
                    (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
  auto& connection = *static_cast<Connection*>(user);
  if (ends && stream_of(connection, frame->hd.stream_id) != nullptr) {
    connection.complete.push_back(frame->hd.stream_id);
  }
  return 0;
}

int on_close(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  static_cast<Connection*>(user)->streams.erase(stream_id);
  return 0;
}

ssize_t read_answer_body(nghttp2_session*, int32_t, uint8_t* buffer, size_t length, uint32_t* flags,
                         nghttp2_data_source* source, void*) {
  auto& stream = *static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, stream.answer_body.size() - stream.answer_sent);
  std::memcpy(buffer, stream.answer_body.data() + stream.answer_sent, n);
  stream.answer_sent += n;
  if (stream.answer_sent == stream.answer_body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Hands a complete request to the routes and submits their answer.
void answer(Connection& connection, std::int32_t id) {
  Stream* stream = stream_of(connection, id);
  if (stream == nullptr) return;
  std::string request = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", stream->method, stream->path,
                                    stream->authority);
  bool has_length = false;
  for (const auto& [name, value] : stream->headers) {
    has_length = has_length || name == "content-length";
    request += fmt::format("{}: {}\r\n", name, value);
  }
  if (!has_length && !stream->body.empty()) {
    request += fmt::format("content-length: {}\r\n", stream->body.size());
  }
  request += "\r\n" + stream->body;
  Answer answer = read_answer(connection.routes->exchange(std::move(request)));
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
  stream->answer_body = std::move(answer.body);
  nghttp2_data_provider provider{};
  provider.source.ptr = stream;
  provider.read_callback = read_answer_body;
  nghttp2_submit_response(connection.session, id, fields.data(), fields.size(),
                          stream->answer_body.empty() ? nullptr : &provider);
}

int select_h2(SSL*, const unsigned char** out, unsigned char* out_length, const unsigned char* in,
              unsigned int in_length, void*) {
  static const unsigned char h2[] = "\x02h2";
  if (SSL_select_next_proto(const_cast<unsigned char**>(out), out_length, h2, sizeof h2 - 1, in,
                            in_length) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;  // a client that cannot speak HTTP/2 gets no answer here
  }
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

std::string RouteServer::exchange(std::string request) {
  MemoryStream stream(std::move(request));
  bool closed = false;
  process_request(stream, /*close_connection=*/true, closed, [](httplib::Request&) {});
  return stream.take_output();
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
  SSL_CTX_set_alpn_select_cb(context, select_h2, nullptr);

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
  SSL* ssl = SSL_new(tls_->context);
  SSL_set_fd(ssl, fd);
  Connection connection;
  connection.ssl = ssl;
  connection.routes = &routes_;
  connection.requests = &requests_;
  nghttp2_session_callbacks* callbacks = nullptr;
  if (SSL_accept(ssl) == 1 && nghttp2_session_callbacks_new(&callbacks) == 0) {
    nghttp2_session_callbacks_set_send_callback(callbacks, send_frames);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, on_close);
    if (nghttp2_session_server_new(&connection.session, callbacks, &connection) == 0) {
      nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100}};
      nghttp2_submit_settings(connection.session, NGHTTP2_FLAG_NONE, settings, 1);
      for (;;) {
        for (auto id : std::exchange(connection.complete, {})) answer(connection, id);
        if (nghttp2_session_send(connection.session) != 0) break;
        if (nghttp2_session_want_read(connection.session) == 0 &&
            nghttp2_session_want_write(connection.session) == 0) {
          break;
        }
        unsigned char buffer[16384];
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        if (nghttp2_session_mem_recv(connection.session, buffer, static_cast<size_t>(n)) < 0) break;
      }
      nghttp2_session_del(connection.session);
    }
    nghttp2_session_callbacks_del(callbacks);
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ERR_clear_error();
  std::scoped_lock lock(mutex_);
  ::close(fd);
  std::erase(connections_, fd);
}

}  // namespace pelmora_desktop::test_support::standin::detail
