#pragma once
// Stand-ins of the upload API and of object storage for tests: a server that records every request
// and answers with canned replies, over plain http on a loopback address or over https on a name
// of the stand-in wrapper (HTTP/1.1 or HTTP/2), and a raw-socket server that cuts, holds or floods
// connections. Any test thread may call them; handlers run on the servers' own threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/standin/standin.h"

namespace pelmora_desktop::test_support {

struct RecordedRequest {
  std::string method;
  std::string target;   // path and query as sent
  std::string version;  // "HTTP/1.1", or "HTTP/2"
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;            // empty when the reply asked not to keep it
  std::size_t body_bytes = 0;  // how many body bytes arrived
  bool body_complete = true;   // false when the client went away mid-body

  std::optional<std::string> header(std::string_view name) const;  // first value; any case
  std::size_t header_count(std::string_view name) const;
};

struct CannedReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  // Stop reading the request once this many body bytes have arrived (0: before answering) until
  // release() or the end of the stand-in.
  std::optional<std::size_t> stall_after_body_bytes;
  // Count the body's bytes without keeping them (for large transfers).
  bool keep_body = true;
  // Sent besides Content-Type, e.g. the CORS headers of a service that pages call.
  std::vector<std::pair<std::string, std::string>> headers;
};

inline CannedReply reply(int status, std::string body = {}) {
  CannedReply canned;
  canned.status = status;
  canned.body = std::move(body);
  return canned;
}

inline CannedReply stalling_reply(std::size_t after_body_bytes) {
  CannedReply canned;
  canned.stall_after_body_bytes = after_body_bytes;
  return canned;
}

class UploadServiceStandIn {
 public:
  // Listens on `address` (127.0.0.2 and up; never localhost) on a free port, and returns once it
  // accepts connections. Null on failure.
  static std::unique_ptr<UploadServiceStandIn> start(std::string address = "127.0.0.2");
  // The same service over https on `name` of the current with-standins run, e.g.
  // "api.pelmora.test" or "storage.pelmora.test"; returns once it accepts connections.
  // `before` installs routes of another service on the same name; they take precedence.
  static std::expected<std::unique_ptr<UploadServiceStandIn>, standin::StandinError> start_https(
      std::string_view name, standin::Protocol protocol,
      const standin::StandinServer::Routes& before = {});
  ~UploadServiceStandIn();

  std::string base_url() const;  // "http://127.0.0.2:PORT", or "https://api.pelmora.test"
  // Requests that came over HTTP/2.
  std::size_t http2_requests() const;

  // Requests with exactly this method and target (path and query as sent, e.g.
  // "/file?update_type=uploaded") take the replies in order; the last one then answers every
  // further request. Any other request gets 404, as the real service would.
  void set_replies(std::string method, std::string target, std::vector<CannedReply> replies);
  void answer(std::string method, std::string target, CannedReply reply) {
    set_replies(std::move(method), std::move(target), {std::move(reply)});
  }

  // For a service whose answers depend on what was sent (a new id per presign): a request with
  // `method` whose path (the target up to any "?") starts with `path_prefix`, and that no canned
  // reply matches, is answered by `responder` once its whole body has arrived. The responder runs
  // on a server thread; the longest matching prefix wins.
  using Responder = std::function<CannedReply(const RecordedRequest&)>;
  void respond(std::string method, std::string path_prefix, Responder responder);

  std::vector<RecordedRequest> requests() const;
  // Waits until a handler stalls as asked; false at the deadline.
  bool wait_for_stall(std::chrono::milliseconds deadline = std::chrono::seconds(10));
  // Waits until `count` requests have been recorded; false at the deadline.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(10));
  void release();

 private:
  UploadServiceStandIn() = default;
  struct Handling;
  // Every request, whatever its method and target, comes to handle(), which answers by the
  // routing table.
  void install_routes(httplib::Server& server);
  void handle(Handling& handling);
  // The canned reply for the request, if one is set; else its responder, if one matches.
  std::optional<CannedReply> take_reply(const std::string& method, const std::string& target);
  Responder responder_for(const std::string& method, const std::string& target) const;
  void stall();

  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<standin::StandinServer> https_;
  std::string address_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, std::vector<CannedReply>> replies_;
  std::map<std::pair<std::string, std::string>, Responder> responders_;
  std::vector<RecordedRequest> requests_;
  std::size_t stalls_ = 0;
  bool released_ = false;
};

// A raw-socket server for what cpp-httplib cannot do. For each connection it reads the request
// head and `read_body` bytes of its body (whole_body: as many as its Content-Length says), writes
// `reply` as given (may be empty) and then ends as the script says. Plain http on `address`.
class RawServer {
 public:
  enum class Ending {
    Reset,    // a reset (RST) right after the reply
    Close,    // an orderly end after the reply
    Hold,     // the connection stays open and silent until the server goes
    Endless,  // filler bytes follow the reply until the client goes away (at most 256 MiB)
    Trickle,  // filler bytes follow the reply as `trickle` says, then an orderly end
  };
  static constexpr std::size_t whole_body = static_cast<std::size_t>(-1);

  // `bytes` in all, `piece` bytes at a time, the first `every` after the reply and each next one
  // `every` after the last, until the client goes away.
  struct Trickle {
    std::size_t bytes = 0;
    std::size_t piece = 1;
    std::chrono::milliseconds every{0};
  };

  struct Script {
    std::size_t read_body = 0;
    std::string reply;
    Ending ending = Ending::Reset;
    Trickle trickle = {};
  };

  static std::unique_ptr<RawServer> start(std::string address, Script script);
  ~RawServer();
  // Ends the server thread and every connection; idempotent.
  void stop();

  std::string base_url() const;
  // Connections that got as far as their ending.
  std::size_t answered() const;
  // Bytes written to clients, reply and filler.
  std::uint64_t bytes_sent() const;

 private:
  RawServer() = default;
  void run();
  void serve(int connection);

  int listener_ = -1;
  std::string address_;
  int port_ = 0;
  Script script_;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::size_t answered_ = 0;
  std::uint64_t bytes_sent_ = 0;
  std::vector<int> held_;
};

}  // namespace pelmora_desktop::test_support
