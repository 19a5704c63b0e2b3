/*
 * Runs a client's transfers on one thread: poll() waits on the sockets and the timer that
 * libcurl's multi handle asks for. Other threads leave work in incoming_, cancelled_ and stopping_
 * under mutex_ and write to the wake-up descriptor; run() picks these up at the start of a round,
 * then ends slow transfers, polls, lets libcurl act and collects what is done. A transfer in
 * active_ leaves it through remove_and_finish(), which detaches the easy handle before the
 * Transfer is destroyed and its completion called. The socket, timer and rest tables are kept on
 * that thread without the lock.
 */
#include "src/base/http/detail/engine.h"

#include <algorithm>
#include <system_error>

#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>

namespace pelmora_desktop::http {

HttpClient::Engine::Engine(CURLM* multi, int wake_fd, Limits limits)
    : multi_(multi), wake_fd_(wake_fd), limits_(limits) {
  const auto& curl = loaded_curl();
  curl.multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &Engine::on_socket);
  curl.multi_setopt(multi_, CURLMOPT_SOCKETDATA, static_cast<void*>(this));
  curl.multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &Engine::on_timer);
  curl.multi_setopt(multi_, CURLMOPT_TIMERDATA, static_cast<void*>(this));
}

HttpClient::Engine::~Engine() {
  // Done while the members still exist, as libcurl may call on_socket() and on_timer() when it
  // closes its connections.
  loaded_curl().multi_cleanup(multi_);
  ::close(wake_fd_);
}

void HttpClient::Engine::start() {
  // The thread's own share keeps the engine alive until run() returns; shared_from_this() needs a
  // shared_ptr to own the engine already.
  thread_ = std::thread([self = shared_from_this()] {
    pthread_setname_np(pthread_self(), "pelmora-http");
    self->run();
  });
}

void HttpClient::Engine::submit(std::unique_ptr<Transfer> transfer) {
  {
    std::lock_guard lock(mutex_);
    if (!stopping_) {
      incoming_.push_back(std::move(transfer));
    }
  }
  // Still set only when stopping_ kept it out, as a moved-from unique_ptr is null. The completion
  // then runs on the calling thread, after the lock is released.
  if (transfer) {
    finish(std::move(transfer),
           std::unexpected(error(HttpError::Code::ClientClosed, "the HTTP client was shut down")));
    return;
  }
  wake();
}

void HttpClient::Engine::cancel(std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    cancelled_.push_back(id);
  }
  wake();
}

void HttpClient::Engine::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  if (!thread_.joinable()) {
    return;
  }
  // A thread cannot join itself, which would come up if the client's last share were dropped on
  // the transfer thread.
  if (thread_.get_id() == std::this_thread::get_id()) {
    thread_.detach();  // the thread holds its own share and exits after this
  } else {
    thread_.join();
  }
}

void HttpClient::Engine::wake() {
  const std::uint64_t one = 1;
  // An eventfd adds up what is written, so several wake-ups before the next read cost one round; a
  // write refused because the counter is full leaves it readable all the same.
  [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
}

int HttpClient::Engine::on_socket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  auto* self = static_cast<Engine*>(user);
  if (what == CURL_POLL_REMOVE) {
    self->sockets_.erase(socket);
    // The descriptor number may come back for another connection, which must not inherit this
    // one's rest.
    self->parked_.erase(socket);
  } else {
    self->sockets_[socket] = what;
  }
  return 0;
}

int HttpClient::Engine::on_timer(CURLM*, long timeout_ms, void* user) {
  auto* self = static_cast<Engine*>(user);
  // -1 asks for no timer; 0 means at once and makes wait_ms() return 0.
  if (timeout_ms < 0) {
    self->timer_.reset();
  } else {
    self->timer_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  }
  return 0;
}

void HttpClient::Engine::finish(std::unique_ptr<Transfer> transfer, HttpResult result) {
  auto completion = std::move(transfer->completion);
  // Close the body source and sink (and their files) before the awaiting task sees the result.
  transfer.reset();
  completion(std::move(result));
}

void HttpClient::Engine::remove_and_finish(std::uint64_t id, HttpResult result) {
  auto found = active_.find(id);
  // Normal for a cancel that arrives after the transfer has ended.
  if (found == active_.end()) {
    return;
  }
  auto transfer = std::move(found->second);
  active_.erase(found);
  // Lets progress() notice an ending that moved no bytes.
  ++completed_;
  loaded_curl().multi_remove_handle(multi_, transfer->easy);
  finish(std::move(transfer), std::move(result));
}

std::uint64_t HttpClient::Engine::progress() {
  std::uint64_t total = completed_;
  for (auto& [id, transfer] : active_) {
    total += transfer->bytes_moved();
  }
  return total;
}

namespace {

std::string stall_message(std::chrono::milliseconds stall) {
  const auto ms = static_cast<long long>(stall.count());
  return ms % 1000 == 0 ? fmt::format("no data moved for {} s", ms / 1000)
                        : fmt::format("no data moved for {} ms", ms);
}

std::string pace_message(const LowestAverageSpeed& pace) {
  return fmt::format("the transfer averaged less than {} bytes/s", pace.bytes_per_second);
}

}  // namespace

std::chrono::milliseconds HttpClient::Engine::end_slow_transfers() {
  auto now = Clock::now();
  auto next = std::chrono::milliseconds(60'000);
  auto until = [&](Clock::time_point at) {
    // Rounded up, so that poll() does not wake before the moment is reached: 0.4 ms left waits 1
    // ms, not 0.
    next = std::min(next, std::chrono::ceil<std::chrono::milliseconds>(at - now));
  };
  // Gathered first, because remove_and_finish() erases from active_, which must not happen inside
  // the loop that walks it.
  std::vector<std::pair<std::uint64_t, std::string>> slow;
  for (auto& [id, transfer] : active_) {
    auto moved_now = transfer->bytes_moved();
    // Movement is noticed here and not when it happens, so last_moved is the time of this check;
    // behind_pace_at() below relies on the fresh count.
    if (moved_now != transfer->moved) {
      transfer->moved = moved_now;
      transfer->last_moved = now;
    }
    if (now - transfer->last_moved >= limits_.stall) {
      slow.emplace_back(id, stall_message(limits_.stall));
      continue;
    }
    until(transfer->last_moved + limits_.stall);
    if (transfer->pace) {
      const auto behind_at = transfer->behind_pace_at();
      if (now >= behind_at) {
        slow.emplace_back(id, pace_message(*transfer->pace));
        continue;
      }
      until(behind_at);
    }
  }
  for (auto& [id, message] : slow) {
    auto& transfer = *active_.at(id);
    HttpError failure = error(HttpError::Code::Transfer, std::move(message));
    if (transfer.headers_done) {
      failure.status = transfer.response.status;
    }
    remove_and_finish(id, std::unexpected(std::move(failure)));
  }
  return std::max(next, std::chrono::milliseconds(1));
}

int HttpClient::Engine::wait_ms(std::chrono::milliseconds slow_check) const {
  auto now = Clock::now();
  auto wait = slow_check;
  auto until = [&](Clock::time_point at) {
    wait = std::min(wait, std::max(std::chrono::milliseconds(0),
                                   std::chrono::ceil<std::chrono::milliseconds>(at - now)));
  };
  if (timer_) {
    until(*timer_);
  }
  for (const auto& [socket, parked] : parked_) {
    if (parked.until > now) {
      until(parked.until);
    }
  }
  return static_cast<int>(wait.count());
}

namespace {

// What poll() saw on a socket, in libcurl's terms.
int socket_action(short ready) {
  // A hang-up or error counts as readable too, so that libcurl reads and meets it. The result
  // equals CURL_CSELECT_OUT only for a socket that is just writable, which act_on_ready_sockets()
  // depends on.
  int action = 0;
  if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0) {
    action |= CURL_CSELECT_IN;
  }
  if ((ready & POLLOUT) != 0) {
    action |= CURL_CSELECT_OUT;
  }
  if ((ready & (POLLERR | POLLNVAL)) != 0) {
    action |= CURL_CSELECT_ERR;
  }
  return action;
}

}  // namespace

void HttpClient::Engine::wait_and_act(std::chrono::milliseconds slow_check) {
  fill_poll_set();
  if (::poll(poll_set_.data(), poll_set_.size(), wait_ms(slow_check)) < 0) {
    return;  // EINTR: the loop comes round again
  }
  if (poll_set_[0].revents != 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto read = ::read(wake_fd_, &count, sizeof count);
  }

  // Taken before libcurl acts and compared after finished transfers are collected, so that both
  // bytes and endings count as progress.
  const auto before = progress();
  auto only_writable = act_on_ready_sockets();
  if (timer_ && Clock::now() >= *timer_) {
    timer_.reset();  // libcurl sets the next one from inside the call
    int running = 0;
    loaded_curl().multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
  }
  complete_done_transfers();
  if (!only_writable.empty()) {
    park_idle_writers(only_writable, progress() != before);
  }
}

void HttpClient::Engine::fill_poll_set() {
  const auto now = Clock::now();
  // The wake-up descriptor keeps index 0; act_on_ready_sockets() starts at 1.
  poll_set_.assign(1, pollfd{wake_fd_, POLLIN, 0});
  for (const auto& [socket, what] : sockets_) {
    short events = 0;
    if ((what & CURL_POLL_IN) != 0) {
      events |= POLLIN;
    }
    auto parked = parked_.find(socket);
    bool resting = parked != parked_.end() && parked->second.until > now;
    if ((what & CURL_POLL_OUT) != 0 && !resting) {
      events |= POLLOUT;
    }
    poll_set_.push_back(pollfd{socket, events, 0});
  }
}

std::vector<curl_socket_t> HttpClient::Engine::act_on_ready_sockets() {
  std::vector<curl_socket_t> only_writable;
  int running = 0;
  // Walks the poll set and not sockets_, which on_socket() may change during the calls below.
  for (std::size_t i = 1; i < poll_set_.size(); ++i) {
    const curl_socket_t socket = poll_set_[i].fd;
    const short ready = poll_set_[i].revents;
    if (ready == 0) {
      continue;
    }
    const int action = socket_action(ready);
    if (action == CURL_CSELECT_OUT) {
      only_writable.push_back(socket);
    } else {
      parked_.erase(socket);  // the peer spoke: writing may be worth it again
    }
    loaded_curl().multi_socket_action(multi_, socket, action, &running);
  }
  return only_writable;
}

// A socket that stays writable while nothing moves would have poll() return at once, round after
// round. Such sockets are polled without POLLOUT for a growing rest: first_park, then twice and
// four times that, up to longest_park. Progress on any transfer drops the entry, so the next rest
// starts short again.
void HttpClient::Engine::park_idle_writers(const std::vector<curl_socket_t>& only_writable,
                                           bool moved_anything) {
  const auto now = Clock::now();
  for (auto socket : only_writable) {
    auto wanted = sockets_.find(socket);
    bool still_writing = wanted != sockets_.end() && (wanted->second & CURL_POLL_OUT) != 0;
    if (!still_writing || moved_anything) {
      parked_.erase(socket);
      continue;
    }
    auto& parked = parked_[socket];
    parked.delay =
        parked.delay.count() == 0 ? first_park : std::min(parked.delay * 2, longest_park);
    parked.until = now + parked.delay;
  }
}

void HttpClient::Engine::complete_done_transfers() {
  int queued = 0;
  while (CURLMsg* message = loaded_curl().multi_info_read(multi_, &queued)) {
    if (message->msg != CURLMSG_DONE) {
      continue;
    }
    // Copied out first: the message is no longer valid once the handle is removed.
    CURL* easy = message->easy_handle;
    CURLcode code = message->data.result;
    void* user = nullptr;
    loaded_curl().easy_getinfo(easy, CURLINFO_PRIVATE, &user);
    auto* transfer = static_cast<Transfer*>(user);
    auto result = transfer->outcome(code);
    remove_and_finish(transfer->id, std::move(result));
  }
}

void HttpClient::Engine::run() {
  for (;;) {
    std::vector<std::unique_ptr<Transfer>> added;
    std::vector<std::uint64_t> cancelled;
    bool stopping = false;
    {
      std::lock_guard lock(mutex_);
      // Taken in one go with stopping_, so a transfer that submit() let in is seen by the last
      // round at the latest. Completions and libcurl then run without the lock.
      added.swap(incoming_);
      cancelled.swap(cancelled_);
      stopping = stopping_;
    }
    for (auto& transfer : added) {
      if (loaded_curl().multi_add_handle(multi_, transfer->easy) != CURLM_OK) {
        finish(std::move(transfer),
               std::unexpected(error(HttpError::Code::Setup, "could not start the transfer")));
        continue;
      }
      // Time spent in the queue counts neither as a stall nor against the pace.
      transfer->started = transfer->last_moved = Clock::now();
      auto id = transfer->id;
      active_.emplace(id, std::move(transfer));
    }
    if (!added.empty()) {
      parked_.clear();  // a new request may have to write on a connection that rests
    }
    // After the additions, so that a request submitted and cancelled between two rounds is found.
    for (auto id : cancelled) {
      remove_and_finish(
          id, std::unexpected(error(HttpError::Code::Cancelled, "the request was cancelled")));
    }
    if (stopping) {
      // The ids are copied because each removal changes active_.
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
    wait_and_act(end_slow_transfers());
  }
}

}  // namespace pelmora_desktop::http
