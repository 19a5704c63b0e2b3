#pragma once
// Internals of the runtime shared by its templates (runtime.h); not for use elsewhere. Every
// member is safe to call from any thread unless its comment says otherwise.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>

namespace pelmora_desktop::runtime::detail {

inline constexpr std::string_view background_task_failed = "background task failed";

template <class A>
struct TaskValue {
  static_assert(sizeof(A) == 0, "spawn: the callable must return Task<T>");
};
template <class T, class E>
struct TaskValue<asio::awaitable<T, E>> {
  using type = T;
};

template <class R>
struct BlockingResult {
  std::optional<R> value;
};
template <>
struct BlockingResult<void> {
  bool done = false;
};

struct ParkHooks;

// A parked task, resumed at most once: either woken or aborted by its cancellation.
class Waiter {
 public:
  // false when the task was already resumed (woken or cancelled).
  bool wake();
  bool abort();

 private:
  friend asio::awaitable<void> park(const ParkHooks& hooks);
  bool finish(std::error_code ec);
  std::mutex mutex_;
  bool done_ = false;
  std::function<void(std::error_code)> resume_;
};
using WaiterPtr = std::shared_ptr<Waiter>;

// How a parked task is queued: `enqueue` gets the new waiter on the task's executor and must store
// it where a waker finds it, or wake it at once; when the task is cancelled first, `dequeue`
// removes it.
struct ParkHooks {
  std::function<void(const WaiterPtr&)> enqueue;
  std::function<void(const WaiterPtr&)> dequeue;
};

// Suspends the calling task until its waiter is woken; throws std::system_error
// (operation_aborted) when the task is cancelled first. The hooks are taken by reference and
// must be a named local of the caller: GCC 12 destroys some temporaries of a co_await operand
// twice.
asio::awaitable<void> park(const ParkHooks& hooks);

// A fresh strand on the worker pool: each task runs on its own, so that cancellation is
// delivered in order with the task's own steps.
asio::any_io_executor new_task_executor();

// The shared state of a spawned task; the result lives in JoinState<T>.
class TaskState : public std::enable_shared_from_this<TaskState> {
 public:
  explicit TaskState(asio::any_io_executor executor) : executor_(std::move(executor)) {}
  virtual ~TaskState() = default;

  const asio::any_io_executor& executor() const { return executor_; }
  // Only for co_spawn, on the spawning thread.
  asio::cancellation_slot slot() { return signal_.slot(); }

  void request_cancel();
  bool finished() const;
  // Runs on the task's executor when the task has ended.
  void mark_finished();
  // Ends the process through base::fail for a task's exception, unless it is the task's own
  // cancellation, which leaves the task finished without a result.
  void note_failure(std::exception_ptr error);
  // Blocks the calling thread; never on a worker.
  void block_until_finished();
  static asio::awaitable<void> until_finished(std::shared_ptr<TaskState> state);

 protected:
  mutable std::mutex mutex_;

 private:
  asio::any_io_executor executor_;
  asio::cancellation_signal signal_;
  std::condition_variable finished_changed_;
  bool finished_ = false;
  bool cancel_requested_ = false;
  std::vector<WaiterPtr> joiners_;
};

template <class T>
class JoinState : public TaskState {
 public:
  using TaskState::TaskState;
  void set_value(T value) {
    std::lock_guard lock(mutex_);
    value_.emplace(std::move(value));
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    auto value = std::move(value_);
    value_.reset();
    return value;
  }

 private:
  std::optional<T> value_;
};

template <>
class JoinState<void> : public TaskState {
 public:
  using TaskState::TaskState;
  void set_value() {
    std::lock_guard lock(mutex_);
    done_ = true;
  }
  bool take() {
    std::lock_guard lock(mutex_);
    return std::exchange(done_, false);
  }

 private:
  bool done_ = false;
};

template <class T, class F>
asio::awaitable<void> run_task(F make_task, std::shared_ptr<JoinState<T>> state) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await make_task();
      state->set_value();
    } else {
      state->set_value(co_await make_task());
    }
  } catch (...) {
    state->note_failure(std::current_exception());
  }
}

template <class T>
asio::awaitable<std::optional<T>> join_value(std::shared_ptr<JoinState<T>> state) {
  if (!state) co_return std::nullopt;
  co_await TaskState::until_finished(state);
  co_return state->take();
}

asio::awaitable<bool> join_void(std::shared_ptr<JoinState<void>> state);

template <class T>
class OneShotState {
 public:
  bool send(T value) {
    WaiterPtr waiter;
    {
      std::lock_guard lock(mutex_);
      sender_open_ = false;
      if (!receiver_open_) return false;
      value_.emplace(std::move(value));
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->wake();
    return true;
  }
  void close_sender() {
    WaiterPtr waiter;
    {
      std::lock_guard lock(mutex_);
      sender_open_ = false;
      waiter = std::move(waiter_);
    }
    if (waiter) waiter->wake();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_open_ = false;
  }

  // true when a receive need not wait.
  bool ready() const {
    std::lock_guard lock(mutex_);
    return value_ || !sender_open_;
  }
  void enqueue(const WaiterPtr& waiter) {
    {
      std::lock_guard lock(mutex_);
      if (!value_ && sender_open_) {
        waiter_ = waiter;
        return;
      }
    }
    waiter->wake();
  }
  void dequeue(const WaiterPtr& waiter) {
    std::lock_guard lock(mutex_);
    if (waiter_ == waiter) waiter_.reset();
  }
  std::optional<T> take() {
    std::lock_guard lock(mutex_);
    auto value = std::move(value_);
    value_.reset();
    return value;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<T> value_;
  bool sender_open_ = true;
  bool receiver_open_ = true;
  WaiterPtr waiter_;
};

template <class T>
asio::awaitable<std::optional<T>> receive_one(std::shared_ptr<OneShotState<T>> state) {
  if (!state) co_return std::nullopt;
  if (!state->ready()) {
    const ParkHooks hooks{[state](const WaiterPtr& waiter) { state->enqueue(waiter); },
                          [state](const WaiterPtr& waiter) { state->dequeue(waiter); }};
    co_await park(hooks);
  }
  co_return state->take();
}

// The lock state of an AsyncMutex; the lock passes straight to the first waiter on unlock.
class MutexCore {
 public:
  bool try_lock();
  void enqueue(const WaiterPtr& waiter);
  void dequeue(const WaiterPtr& waiter);
  void unlock();
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  bool locked_ = false;
  std::deque<WaiterPtr> queue_;
};

}  // namespace pelmora_desktop::runtime::detail
