#pragma once
// The transfer thread of one HttpClient: libcurl's multi handle driven by poll() over the sockets
// libcurl names, with new and cancelled transfers handed over under a lock and a wake-up
// descriptor. It ends transfers that move nothing for the stall limit or fall behind their pace,
// and hands every result to the transfer's completion, after destroying the transfer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <poll.h>

#include <curl/curl.h>

#include "src/base/http/detail/transfer.h"
#include "src/base/http/http_client.h"

namespace pelmora_desktop::http {

class HttpClient::Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Takes both: the multi handle and the eventfd that wakes the thread.
  Engine(CURLM* multi, int wake_fd, Limits limits);
  ~Engine();

  void start();

  const Limits& limits() const { return limits_; }
  std::uint64_t next_id() { return next_id_.fetch_add(1) + 1; }

  // Any thread. After stop() the transfer finishes at once as ClientClosed.
  void submit(std::unique_ptr<Transfer> transfer);
  // Any thread. An id that already finished is ignored.
  void cancel(std::uint64_t id);
  // Ends every transfer as ClientClosed and joins the thread.
  void stop();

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

  void wake();
  static int on_socket(CURL*, curl_socket_t socket, int what, void* user, void*);
  static int on_timer(CURLM*, long timeout_ms, void* user);

  static void finish(std::unique_ptr<Transfer> transfer, HttpResult result);
  void remove_and_finish(std::uint64_t id, HttpResult result);

  // Bytes moved so far by every transfer, and how many have ended: libcurl names no socket of a
  // transfer in progress, so whether a wake-up moved anything is judged over all of them.
  std::uint64_t progress();
  // Ends every transfer on which nothing moved for the stall limit or that fell behind its pace;
  // yields how long until the next one could.
  std::chrono::milliseconds end_slow_transfers();
  // How long the thread may sleep: until the check for slow transfers, libcurl's timer or a parked
  // socket's next try, whichever comes first.
  int wait_ms(std::chrono::milliseconds slow_check) const;
  // One wait for the sockets that libcurl asked about and the wake-up descriptor, then libcurl
  // acts on what became ready and on its timer.
  void wait_and_act(std::chrono::milliseconds slow_check);
  // The wake-up descriptor and every socket libcurl waits on; a parked socket for reading only.
  void fill_poll_set();
  // Hands each socket poll() found ready to libcurl; yields those that were only writable.
  std::vector<curl_socket_t> act_on_ready_sockets();
  // Parks the sockets that were only writable when that moved nothing and libcurl still wants
  // to write; frees them otherwise.
  void park_idle_writers(const std::vector<curl_socket_t>& only_writable, bool moved_anything);
  void complete_done_transfers();
  void run();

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

}  // namespace pelmora_desktop::http
