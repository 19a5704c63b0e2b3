#pragma once
// A stand-in of the telemetry collector under its .test name, for tests run under with-standins.
// It serves https itself with OpenSSL rather than through StandinServer: cpp-httplib files request
// headers sorted by name, and the collector's tests must see them in the order they were sent.
// Any test thread; each connection is served on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/standin/standin.h"

struct ssl_ctx_st;

namespace pelmora_desktop::test_support::standin {

struct CollectorRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // the first; any case
};

class CollectorStandin {
 public:
  // Admits POST /collect with "content-type: application/json", a JSON body and "x-api-key"
  // equal to `api_key`; answers 204 to those until told otherwise, 401 to a missing or wrong key,
  // 404 to another target, 405 to another method, 415 to another type, 400 to a bad body.
  static std::expected<std::unique_ptr<CollectorStandin>, StandinError> start(
      std::string api_key, std::string_view name = "collector.pelmora.test");
  ~CollectorStandin();
  CollectorStandin(const CollectorStandin&) = delete;
  CollectorStandin& operator=(const CollectorStandin&) = delete;

  // "https://collector.pelmora.test/collect"
  std::string url() const { return "https://" + endpoint_.name + "/collect"; }

  // The status of admitted requests from now on.
  void answer_with(int status);
  // From now on every request is read and recorded, then held without an answer until release()
  // or the end of the stand-in.
  void stall();
  void release();

  std::vector<CollectorRequest> requests() const;
  // Waits until `count` requests have been recorded; false at the deadline.
  bool wait_for_requests(std::size_t count,
                         std::chrono::milliseconds deadline = std::chrono::seconds(30));

  // Stops accepting, ends held requests and waits for every connection; idempotent.
  void stop();

 private:
  explicit CollectorStandin(Endpoint endpoint, std::string api_key);
  void accept_loop();
  void serve(int connection);
  int status_for(const CollectorRequest& request) const;

  Endpoint endpoint_;
  std::string api_key_;
  ssl_ctx_st* context_ = nullptr;
  int listener_ = -1;
  int wake_ = -1;  // an eventfd that ends the accept loop
  std::thread acceptor_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::vector<int> open_sockets_;
  std::vector<CollectorRequest> requests_;
  int status_ = 204;
  bool stalling_ = false;
  bool released_ = false;
  bool stopping_ = false;
};

}  // namespace pelmora_desktop::test_support::standin
