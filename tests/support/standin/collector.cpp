/*
 * Plays an HTTPS endpoint that takes JSON posted to /collect, records each request it can read,
 * and answers with a status the test picks. Starting it sets up TLS and a listening socket, then
 * one thread accepts clients and gives each connection a thread of its own, which serves a single
 * request and closes. Test calls and these threads share their state under mutex_, while changed_
 * announces new requests, a release and the stop. The threads use the TLS context and sockets, so
 * they are all joined before those are freed.
 */
#include "tests/support/standin/collector.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelmora_desktop::test_support::standin {
namespace {

// The head limit is tested before each read, so a head can pass it by up to one buffer: with
// exactly 65536 bytes received, another 4096 may still come in.
constexpr std::size_t max_head_bytes = 64 * 1024;
constexpr std::size_t max_body_bytes = 1024 * 1024;

// HTTP header names ignore case. The unsigned char parameters matter, because tolower is undefined
// for negative char values.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view reason_for(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 415:
      return "Unsupported Media Type";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      // Keeps the status line well formed for a status not listed here: 418 goes out as "418
      // Status".
      return "Status";
  }
}

// Reads the head and the body of one request; nothing when the client went away or sent a
// request this stand-in cannot read.
std::optional<CollectorRequest> read_request(SSL* ssl) {
  std::string received;
  std::size_t head_end = std::string::npos;
  char buffer[4096];
  // A read can end anywhere, even inside the blank line, so the whole text is searched again after
  // each one. The last read may also bring in the start of the body.
  while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
    if (received.size() > max_head_bytes) return std::nullopt;
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    received.append(buffer, static_cast<std::size_t>(got));
  }
  CollectorRequest request;
  std::string_view head(received.data(), head_end);
  const auto line_end = head.find("\r\n");
  const std::string_view request_line = head.substr(0, line_end);
  const auto first_space = request_line.find(' ');
  // With no first space, npos + 1 wraps to 0 and this search finds nothing either, so the check
  // below covers both. For "POST /collect HTTP/1.1" the spaces are at 4 and 13, which gives a
  // target of 13 - 4 - 1 = 8 characters.
  const auto second_space = request_line.find(' ', first_space + 1);
  if (first_space == std::string_view::npos || second_space == std::string_view::npos) {
    return std::nullopt;
  }
  request.method = request_line.substr(0, first_space);
  request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
  head.remove_prefix(line_end == std::string_view::npos ? head.size() : line_end + 2);
  // The head was cut before its closing blank line, so the last header has no line break after it;
  // end is then npos and the rest of the view is dropped, which ends the loop.
  while (!head.empty()) {
    const auto end = head.find("\r\n");
    const std::string_view line = head.substr(0, end);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    request.headers.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 2);
  }

  std::size_t length = 0;
  if (auto value = request.header("content-length")) {
    try {
      // Throws when the value does not start with a number or is too large for one; either way the
      // request counts as unreadable. Without the header the length stays 0.
      length = std::stoul(*value);
    } catch (...) {
      return std::nullopt;
    }
  }
  if (length > max_body_bytes) return std::nullopt;
  // Skips the four bytes of the blank line and keeps what arrived with the head; the loop reads
  // only what is still lacking.
  request.body = received.substr(head_end + 4);
  while (request.body.size() < length) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) return std::nullopt;
    request.body.append(buffer, static_cast<std::size_t>(got));
  }
  return request;
}

void write_all(SSL* ssl, std::string_view text) {
  while (!text.empty()) {
    const int written = SSL_write(ssl, text.data(), static_cast<int>(text.size()));
    if (written <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

// The first header of that name wins when it was sent more than once; an absent one gives nullopt,
// which differs from a header with an empty value.
std::optional<std::string> CollectorRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) return value;
  }
  return std::nullopt;
}

CollectorStandin::CollectorStandin(Endpoint endpoint, std::string api_key)
    : endpoint_(std::move(endpoint)), api_key_(std::move(api_key)) {}

std::expected<std::unique_ptr<CollectorStandin>, StandinError> CollectorStandin::start(
    std::string api_key, std::string_view name) {
  auto folder = RunFolder::from_environment();
  if (!folder) return std::unexpected(folder.error());
  auto endpoint = folder->endpoint(name);
  if (!endpoint) return std::unexpected(endpoint.error());
  // From here on, an early error return destroys self, and the destructor releases whatever had
  // been opened by then.
  std::unique_ptr<CollectorStandin> self(new CollectorStandin(*endpoint, std::move(api_key)));

  // A client that gives up must not end the test process when an answer is written late.
  std::signal(SIGPIPE, SIG_IGN);

  self->context_ = SSL_CTX_new(TLS_server_method());
  if (!self->context_ ||
      SSL_CTX_use_certificate_chain_file(self->context_, endpoint->certificate.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(self->context_, endpoint->key.c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_check_private_key(self->context_) != 1) {
    return std::unexpected(
        StandinError{StandinError::Code::CertificateUnusable,
                     fmt::format("TLS refused {} / {}", endpoint->certificate.string(),
                                 endpoint->key.string())});
  }

  self->listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  setsockopt(self->listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(standin_port));
  if (inet_pton(AF_INET, endpoint->address.c_str(), &address.sin_addr) != 1 ||
      bind(self->listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      listen(self->listener_, 64) != 0) {
    return std::unexpected(
        StandinError{StandinError::Code::BindFailed,
                     fmt::format("cannot listen on {}:{} for {}", endpoint->address, standin_port,
                                 endpoint->name)});
  }
  // Made before the acceptor starts, since that thread polls it from its first round.
  self->wake_ = eventfd(0, EFD_CLOEXEC);
  self->acceptor_ = std::thread([raw = self.get()] { raw->accept_loop(); });
  return self;
}

CollectorStandin::~CollectorStandin() {
  stop();
  if (listener_ >= 0) close(listener_);
  if (wake_ >= 0) close(wake_);
  if (context_) SSL_CTX_free(context_);
}

void CollectorStandin::answer_with(int status) {
  std::lock_guard lock(mutex_);
  status_ = status;
}

// Affects requests that arrive from now on: they are recorded, so wait_for_requests still sees
// them, but their connections stay open without an answer until release() or stop().
void CollectorStandin::stall() {
  std::lock_guard lock(mutex_);
  stalling_ = true;
  released_ = false;
}

void CollectorStandin::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
    stalling_ = false;
  }
  changed_.notify_all();
}

std::vector<CollectorRequest> CollectorStandin::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Counts all requests since the start, not since this call, so it returns true at once if enough
// are already in. False means the deadline passed first.
bool CollectorStandin::wait_for_requests(std::size_t count, std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

void CollectorStandin::stop() {
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mutex_);
    // Only the first call does the work, so a test may stop the server early and the destructor's
    // own call then returns here.
    if (stopping_) return;
    stopping_ = true;
    // Unblocks connections waiting for a slow client.
    for (int socket : open_sockets_) shutdown(socket, SHUT_RDWR);
  }
  changed_.notify_all();
  if (acceptor_.joinable()) {
    const std::uint64_t one = 1;
    // The eventfd stays readable once written, so the acceptor sees it even if it was not yet in
    // poll().
    [[maybe_unused]] auto written = write(wake_, &one, sizeof one);
    acceptor_.join();
  }
  {
    // With the acceptor joined, no more connections can be added, so this takes them all. They are
    // joined outside the lock because each needs mutex_ to finish.
    std::lock_guard lock(mutex_);
    connections.swap(connections_);
  }
  for (auto& connection : connections) connection.join();
}

void CollectorStandin::accept_loop() {
  for (;;) {
    pollfd watched[2] = {{listener_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) continue;
    // Checked before the listener, so a client that is still queued when the stop comes is not
    // accepted.
    if (watched[1].revents != 0) return;
    const int connection = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) continue;
    std::lock_guard lock(mutex_);
    // Covers a client accepted just as stop() took the lock: its socket would have missed the
    // shutdown there, so no thread is started for it.
    if (stopping_) {
      close(connection);
      return;
    }
    open_sockets_.push_back(connection);
    connections_.emplace_back([this, connection] { serve(connection); });
  }
}

// Reads status_ without locking, so the caller must hold mutex_. The chosen status applies only to
// a request that passes each check; the first failed check decides otherwise, so a GET to /collect
// with a wrong key gives 405, not 401.
int CollectorStandin::status_for(const CollectorRequest& request) const {
  if (request.target != "/collect") return 404;
  if (request.method != "POST") return 405;
  // A missing header is an empty optional, which never equals a string, so it is refused like a
  // wrong key.
  if (request.header("x-api-key") != api_key_) return 401;
  if (request.header("content-type") != "application/json") return 415;
  if (!nlohmann::json::accept(request.body)) return 400;
  return status_;
}

void CollectorStandin::serve(int connection) {
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, connection);
  // A client that breaks off the handshake, for instance because it rejects the certificate,
  // leaves no request behind.
  if (SSL_accept(ssl) == 1) {
    if (auto request = read_request(ssl)) {
      std::unique_lock lock(mutex_);
      // The status is settled on arrival, under the same lock as the record, so a later
      // answer_with() does not change this answer.
      const int status = status_for(*request);
      const bool stalled = stalling_;
      requests_.push_back(std::move(*request));
      changed_.notify_all();
      if (stalled) {
        // Waiting gives up the lock, so other connections and the test go on. Once woken, the
        // connection is closed without an answer, after a release as well as after a stop.
        changed_.wait(lock, [&] { return released_ || stopping_; });
      } else {
        // Unlocked before writing, so a slow client cannot hold up the other threads.
        lock.unlock();
        write_all(ssl,
                  fmt::format("HTTP/1.1 {} {}\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
                              status, reason_for(status)));
        SSL_shutdown(ssl);
      }
    }
  }
  SSL_free(ssl);
  std::lock_guard lock(mutex_);
  // Removal and close happen under one lock; otherwise stop() could shut down a descriptor number
  // that the system had already given to something else.
  std::erase(open_sockets_, connection);
  close(connection);
}

}  // namespace pelmora_desktop::test_support::standin
