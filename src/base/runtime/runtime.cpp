#include "src/base/runtime/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "src/base/failure/failure.h"

namespace pelmora_desktop::runtime {

namespace {

constexpr std::size_t blocking_thread_count = 8;

// One io_context run by a fixed set of named threads. The threads are detached: the pools live
// until the process ends.
class Pool {
 public:
  Pool(std::size_t threads, const char* name) : guard_(asio::make_work_guard(context_)) {
    for (std::size_t i = 0; i < threads; ++i) {
      std::thread([this, thread_name = std::string(name) + "-" + std::to_string(i)] {
        pthread_setname_np(pthread_self(), thread_name.substr(0, 15).c_str());
        run();
      }).detach();
    }
  }
  asio::io_context& context() { return context_; }

 private:
  void run() {
    for (;;) {
      try {
        context_.run();
        return;
      } catch (const std::exception& error) {
        // A handler outside any task threw; keep the thread serving the pool.
        std::fprintf(stderr, "runtime: a handler threw: %s\n", error.what());
      } catch (...) {
        std::fprintf(stderr, "runtime: a handler threw\n");
      }
    }
  }
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
};

bool is_cancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

}  // namespace

struct Runtime::Pools {
  Pools()
      : workers(std::max<std::size_t>(2, std::thread::hardware_concurrency()), "pelmora-work"),
        blocking(blocking_thread_count, "pelmora-block") {}
  Pool workers;
  Pool blocking;
};

Runtime::Runtime() : pools_(std::make_unique<Pools>()) {}

Runtime& Runtime::global() {
  // Never destroyed: detached tasks may still run while static objects are torn down.
  static Runtime* runtime = new Runtime();
  return *runtime;
}

asio::any_io_executor Runtime::executor() {
  return pools_->workers.context().get_executor();
}

asio::any_io_executor Runtime::blocking_executor() {
  return pools_->blocking.context().get_executor();
}

std::size_t Runtime::worker_count() const {
  return std::max<std::size_t>(2, std::thread::hardware_concurrency());
}

bool Runtime::in_worker_thread() const {
  return pools_->workers.context().get_executor().running_in_this_thread();
}

bool Runtime::in_blocking_thread() const {
  return pools_->blocking.context().get_executor().running_in_this_thread();
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

Task<AsyncMutex::Guard> AsyncMutex::lock() {
  return lock_core(core_);
}

AsyncMutex::AsyncMutex() : core_(std::make_shared<detail::MutexCore>()) {}

std::size_t AsyncMutex::waiting() const {
  return core_->waiting();
}

Task<AsyncMutex::Guard> AsyncMutex::lock_core(std::shared_ptr<detail::MutexCore> core) {
  if (!core->try_lock()) {
    // On wake-up the lock has been handed to this task.
    const detail::ParkHooks hooks{
        [core](const detail::WaiterPtr& waiter) { core->enqueue(waiter); },
        [core](const detail::WaiterPtr& waiter) { core->dequeue(waiter); }};
    co_await detail::park(hooks);
  }
  co_return Guard(std::move(core));
}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    core_ = std::move(other.core_);
  }
  return *this;
}

void AsyncMutex::Guard::unlock() {
  if (auto core = std::move(core_)) core->unlock();
}

namespace detail {

bool Waiter::wake() {
  return finish({});
}

bool Waiter::abort() {
  return finish(asio::error::operation_aborted);
}

bool Waiter::finish(std::error_code ec) {
  std::function<void(std::error_code)> resume;
  {
    std::lock_guard lock(mutex_);
    if (done_) return false;
    done_ = true;
    resume = std::move(resume_);
    resume_ = nullptr;
  }
  if (resume) resume(ec);
  return true;
}

asio::awaitable<void> park(const ParkHooks& hooks) {
  auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) {
    throw std::system_error(asio::error::operation_aborted);
  }
  auto waiter = std::make_shared<Waiter>();
  auto initiation = [&](auto handler) {
    using Handler = decltype(handler);
    // std::function needs a copyable target; the awaiting handler is move-only.
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto executor = asio::get_associated_executor(handler, Runtime::global().executor());
    auto shared = std::make_shared<Handler>(std::move(handler));
    waiter->resume_ = [shared, slot, executor](std::error_code ec) mutable {
      // Resume through the task's executor: a waker may be any thread (the GTK main thread
      // among them) and must never run the task's code itself.
      asio::post(executor, [shared, slot, ec]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move (*shared)(ec);
      });
    };
    if (slot.is_connected()) {
      slot.assign([waiter, dequeue = hooks.dequeue](asio::cancellation_type type) {
        if (type != asio::cancellation_type::none && waiter->abort()) dequeue(waiter);
      });
    }
    hooks.enqueue(waiter);
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
      initiation, asio::use_awaitable);
}

asio::any_io_executor new_task_executor() {
  return asio::make_strand(Runtime::global().executor());
}

void TaskState::request_cancel() {
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    cancel_requested_ = true;
  }
  // The signal is not thread-safe: emit it on the task's strand, in order with its own steps.
  asio::post(executor_, [self = shared_from_this()] {
    {
      std::lock_guard lock(self->mutex_);
      if (self->finished_) return;
    }
    self->signal_.emit(asio::cancellation_type::terminal);
  });
}

bool TaskState::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void TaskState::mark_finished() {
  std::vector<WaiterPtr> joiners;
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
    joiners.swap(joiners_);
  }
  finished_changed_.notify_all();
  for (auto& joiner : joiners) joiner->wake();
}

void TaskState::note_failure(std::exception_ptr error) {
  {
    std::lock_guard lock(mutex_);
    if (cancel_requested_ && is_cancellation(error)) return;
  }
  // An exception that escapes a task is a fault of the program, not an error value: going on
  // would leave whoever waits for the task's result to guess what happened.
  base::fail("runtime: a task failed: " + base::describe_exception(error));
}

void TaskState::block_until_finished() {
  // A worker waiting for a task could be the one that task needs.
  assert(!Runtime::global().in_worker_thread());
  std::unique_lock lock(mutex_);
  finished_changed_.wait(lock, [this] { return finished_; });
}

asio::awaitable<void> TaskState::until_finished(std::shared_ptr<TaskState> state) {
  if (state->finished()) co_return;
  const ParkHooks hooks{[state](const WaiterPtr& waiter) {
                          {
                            std::lock_guard lock(state->mutex_);
                            if (!state->finished_) {
                              state->joiners_.push_back(waiter);
                              return;
                            }
                          }
                          waiter->wake();
                        },
                        [state](const WaiterPtr& waiter) {
                          std::lock_guard lock(state->mutex_);
                          std::erase(state->joiners_, waiter);
                        }};
  co_await park(hooks);
}

asio::awaitable<bool> join_void(std::shared_ptr<JoinState<void>> state) {
  if (!state) co_return false;
  co_await TaskState::until_finished(state);
  co_return state->take();
}

bool MutexCore::try_lock() {
  std::lock_guard lock(mutex_);
  if (locked_) return false;
  locked_ = true;
  return true;
}

void MutexCore::enqueue(const WaiterPtr& waiter) {
  std::lock_guard lock(mutex_);
  if (!locked_ && waiter->wake()) {
    locked_ = true;
    return;
  }
  queue_.push_back(waiter);
}

void MutexCore::dequeue(const WaiterPtr& waiter) {
  std::lock_guard lock(mutex_);
  std::erase(queue_, waiter);
}

void MutexCore::unlock() {
  std::lock_guard lock(mutex_);
  // Hand the lock to the first waiter still waiting; a cancelled one refuses it.
  while (!queue_.empty()) {
    auto waiter = std::move(queue_.front());
    queue_.pop_front();
    if (waiter->wake()) return;
  }
  locked_ = false;
}

std::size_t MutexCore::waiting() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

}  // namespace detail

}  // namespace pelmora_desktop::runtime
