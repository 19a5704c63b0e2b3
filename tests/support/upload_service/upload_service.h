#pragma once
// Stand-ins of the upload API and of object storage for tests: a cpp-httplib server that records
// every request and answers with canned replies, and a raw-socket server that cuts connections.
// Any test thread may call them; handlers run on the servers' own threads.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace pelmora_desktop::test_support {

struct RecordedRequest {
  std::string method;
  std::string target;  // path and query as sent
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
  // Listens on `address` (127.0.0.2 and up; never localhost) on a free port. Null on failure.
  static std::unique_ptr<UploadServiceStandIn> start(std::string address = "127.0.0.2");
  ~UploadServiceStandIn();

  std::string base_url() const;  // "http://127.0.0.2:PORT"

  // Requests with this method and path (query not included) take the replies in order; the last
  // one then answers every further request. Requests without a reply get 404.
  void set_replies(std::string method, std::string path, std::vector<CannedReply> replies);
  void answer(std::string method, std::string path, CannedReply reply) {
    set_replies(std::move(method), std::move(path), {std::move(reply)});
  }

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
  void handle(Handling& handling);
  CannedReply take_reply(const std::string& method, const std::string& path);
  void stall();

  std::unique_ptr<httplib::Server> server_;
  std::string address_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::pair<std::string, std::string>, std::vector<CannedReply>> replies_;
  std::vector<RecordedRequest> requests_;
  std::size_t stalls_ = 0;
  bool released_ = false;
};

// A raw-socket server for what cpp-httplib cannot do: for each connection it reads the request
// until `body_bytes_before_cut` bytes past the head have arrived, writes `raw_reply` (may be
// empty) and then resets the connection (RST), or closes it in order when asked.
class CuttingServer {
 public:
  enum class Ending { Reset, Close };
  static std::unique_ptr<CuttingServer> start(std::string address,
                                              std::size_t body_bytes_before_cut,
                                              std::string raw_reply = {},
                                              Ending ending = Ending::Reset);
  ~CuttingServer();

  std::string base_url() const;
  std::size_t connections_cut() const;

 private:
  CuttingServer() = default;
  void run();

  int listener_ = -1;
  std::string address_;
  int port_ = 0;
  std::size_t body_bytes_before_cut_ = 0;
  std::string raw_reply_;
  Ending ending_ = Ending::Reset;
  std::thread thread_;
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::size_t cut_ = 0;
};

}  // namespace pelmora_desktop::test_support
