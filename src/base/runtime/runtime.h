#pragma once
// The asynchronous runtime: a worker pool for tasks, a blocking pool for file-system work, timers,
// one-shot channels and an async mutex. Callable from any thread unless a comment says otherwise.
//
// Thread rules:
// - Tasks run on the worker pool. A task never blocks a worker on something that needs another
//   worker: it awaits (AsyncMutex, OneShotReceiver, JoinHandle::join all suspend).
// - Blocking calls (file system, JoinHandle::wait) go through run_blocking or run off the pool.
//   JoinHandle::wait must never be called on a worker or on the GTK main thread.
// - Cancelling a task (JoinHandle::cancel) ends the operation it awaits with
//   asio::error::operation_aborted, thrown as std::system_error inside the task.
// - GCC 12 destroys a lambda or braced/aggregate temporary that appears inside a co_await
//   expression twice (a closure holding a shared_ptr is then released twice). Name it first:
//   `auto job = [data] {...}; co_await run_blocking(std::move(job));`

#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "src/base/runtime/runtime_detail.h"

namespace pelmora_desktop::runtime {

template <class T>
using Task = asio::awaitable<T>;

// A blocking job that threw or could not complete.
struct IoError {
  std::string message;
};

// The process-wide pools. Started on first use and never torn down, so that detached tasks and
// late log lines at exit find their threads alive.
class Runtime {
 public:
  static Runtime& global();

  // The worker pool (at least 2 threads, up to the core count).
  asio::any_io_executor executor();
  // The blocking pool (8 threads) for file-system work.
  asio::any_io_executor blocking_executor();

  std::size_t worker_count() const;
  bool in_worker_thread() const;
  bool in_blocking_thread() const;

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime() = default;
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// The handle of a spawned task. Dropping it detaches the task. The result is handed out once:
// a second join() or wait() gives nullopt.
template <class T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // Terminal cancellation, delivered to the operation the task awaits.
  void cancel() {
    if (state_) state_->request_cancel();
  }
  // nullopt when the task was cancelled (a task that throws ends the process; see spawn).
  Task<std::optional<T>> join() { return detail::join_value(state_); }
  // Blocks the calling thread; never on a worker or the GTK main thread.
  std::optional<T> wait() {
    if (!state_) return std::nullopt;
    state_->block_until_finished();
    return state_->take();
  }
  bool finished() const { return !state_ || state_->finished(); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

template <>
class JoinHandle<void> {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<detail::JoinState<void>> state) : state_(std::move(state)) {}

  void cancel() {
    if (state_) state_->request_cancel();
  }
  // false when the task was cancelled (a task that throws ends the process; see spawn).
  Task<bool> join() { return detail::join_void(state_); }
  bool wait() {
    if (!state_) return false;
    state_->block_until_finished();
    return state_->take();
  }
  bool finished() const { return !state_ || state_->finished(); }

 private:
  std::shared_ptr<detail::JoinState<void>> state_;
};

// Starts make_task() as a task on a worker. make_task is stored with the task and called on the
// worker, so its captures live as long as the task. An exception that leaves the task is a fatal
// internal error: base::fail ends the process with "runtime: a task failed: " and its text. Only
// the task's own cancellation (JoinHandle::cancel) ends it quietly, joining empty.
template <class F>
requires std::invocable<F&>
auto spawn(F make_task) {
  using T = typename detail::TaskValue<std::invoke_result_t<F&>>::type;
  auto state = std::make_shared<detail::JoinState<T>>(detail::new_task_executor());
  asio::co_spawn(state->executor(), detail::run_task<T>(std::move(make_task), state),
                 asio::bind_cancellation_slot(
                     state->slot(), [state](std::exception_ptr) { state->mark_finished(); }));
  return JoinHandle<T>(std::move(state));
}

// Runs f on the blocking pool; the caller resumes on its own executor (a worker). f's exception,
// or a job that cannot complete, gives IoError{"background task failed"}. A job that has started
// runs to its end even when the caller is cancelled; a caller cancelled before the job started
// gets the cancellation (std::system_error, operation_aborted) and f never runs.
template <class F>
Task<std::expected<std::invoke_result_t<F>, IoError>> run_blocking(F f) {
  using R = std::invoke_result_t<F>;
  auto job = [f = std::move(f)]() mutable -> Task<detail::BlockingResult<R>> {
    detail::BlockingResult<R> result;
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        result.done = true;
      } else {
        result.value.emplace(f());
      }
    } catch (...) {
      // Reported to the caller as IoError below.
    }
    co_return result;
  };
  detail::BlockingResult<R> result;
  try {
    auto blocking = Runtime::global().blocking_executor();
    result = co_await asio::co_spawn(blocking, std::move(job), asio::use_awaitable);
  } catch (const std::system_error& error) {
    // The caller itself was cancelled: let that end it.
    if (error.code() == asio::error::operation_aborted) throw;
  } catch (...) {
  }
  if constexpr (std::is_void_v<R>) {
    if (result.done) co_return std::expected<void, IoError>{};
  } else {
    if (result.value) co_return std::move(*result.value);
  }
  co_return std::unexpected(IoError{std::string(detail::background_task_failed)});
}

// Suspends the calling task; cancellable.
Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Sending half of a one-shot channel. Destroying it unsent closes the channel.
template <class T>
class OneShotSender {
 public:
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotSender(OneShotSender&&) noexcept = default;
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // Any thread, the GTK main thread included. false when the receiver is gone (or the sender was
  // already used); the value is then dropped.
  bool send(T value) && {
    auto state = std::move(state_);
    if (!state) return false;
    return state->send(std::move(value));
  }

 private:
  void close() {
    if (auto state = std::move(state_)) state->close_sender();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

// Receiving half of a one-shot channel; one receive at a time.
template <class T>
class OneShotReceiver {
 public:
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state)
      : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { close(); }

  // nullopt when the sender was destroyed without sending. Cancelling the task ends the wait.
  Task<std::optional<T>> receive() { return detail::receive_one(state_); }

 private:
  void close() {
    if (auto state = std::move(state_)) state->close_receiver();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

// A FIFO mutex for tasks: waiters suspend and never block a worker. A waiter whose task is
// cancelled leaves the queue and never takes the lock.
class AsyncMutex {
 public:
  // Holds the lock; unlocks on destruction (or unlock()).
  class Guard {
   public:
    Guard(Guard&& other) noexcept : core_(std::move(other.core_)) {}
    Guard& operator=(Guard&& other) noexcept;
    ~Guard() { unlock(); }
    void unlock();

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<detail::MutexCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::MutexCore> core_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  Task<Guard> lock();
  // Tasks queued for the lock (for diagnostics and tests).
  std::size_t waiting() const;

 private:
  static Task<Guard> lock_core(std::shared_ptr<detail::MutexCore> core);
  std::shared_ptr<detail::MutexCore> core_;
};

// Waits for the first of two awaitables to succeed; the other is cancelled and awaited before
// this returns. The result is a std::variant (std::monostate for a void side); index 1 means b
// won. When both fail, asio::experimental::multiple_exceptions is thrown. Both run on the
// calling task's executor.
template <class A, class B>
auto first_of(Task<A> a, Task<B> b) {
  using namespace asio::experimental::awaitable_operators;
  return std::move(a) || std::move(b);
}

}  // namespace pelmora_desktop::runtime
