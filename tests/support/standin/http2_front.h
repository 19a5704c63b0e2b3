#pragma once
// The TLS front of a stand-in that speaks HTTP/2 as well as HTTP/1.1, as object storage and most
// https servers do: ALPN "h2" where the client offers it, else "http/1.1". HTTP/1.1 goes straight
// to the stand-in's routes (a cpp-httplib server), read and answered over the TLS session. For
// HTTP/2, framing is by nghttp2: cpp-httplib speaks HTTP/1.1 alone, so each request is handed to
// the routes as one HTTP/1.1 exchange over an in-memory stream (its version shown to them as
// "HTTP/2"), and the answer goes back as HTTP/2 frames: the routes are the same in both modes. A
// request body streams to the routes as it arrives, and flow-control credit goes back only for
// what they have read: a route that reads slowly holds the client back as a real server would,
// and memory stays bounded by the windows. Internal to StandinServer; one thread per connection
// and one per HTTP/2 request.

#include <httplib.h>
#include <openssl/ssl.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/standin/standin.h"

namespace pelmora_desktop::test_support::standin::detail {

// The routes' server, reached through the front's connections instead of a socket of its own.
class RouteServer final : public httplib::Server {
 public:
  // One request that came as an HTTP/2 stream: read from `stream` as HTTP/1.1, the answer
  // written to it.
  void exchange(httplib::Stream& stream);
  // Requests read from `stream` and answered one after another, as on a kept-alive HTTP/1.1
  // connection, until the client ends it.
  void serve_http1(httplib::Stream& stream);
};

class Http2Front {
 public:
  // Listens once the routes are installed; returns once connections are accepted.
  static std::expected<std::unique_ptr<Http2Front>, StandinError> start(
      const Endpoint& endpoint, const StandinServer::Routes& routes);
  ~Http2Front();

  // Ends every connection and waits for their threads; idempotent.
  void stop();
  // Requests answered over HTTP/2 so far.
  std::size_t requests() const { return requests_.load(); }

 private:
  Http2Front() = default;
  void accept_loop();
  void serve(int fd);
  void serve_http2(SSL* ssl, int fd);

  RouteServer routes_;
  struct TlsContext;
  std::unique_ptr<TlsContext> tls_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> requests_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::vector<int> connections_;
  std::vector<std::thread> workers_;
};

}  // namespace pelmora_desktop::test_support::standin::detail
