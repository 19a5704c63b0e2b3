#pragma once
// Deadline-bound waits for tests: a condition or a runtime task that never comes fails the test
// instead of hanging it. Test threads only (never a runtime worker or the GTK main thread).

#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::testing {

// Long enough for a loaded CI machine; a wait that passes it is a fault, not a slow run.
inline constexpr std::chrono::milliseconds wait_deadline = std::chrono::seconds(60);

// Polls until `condition` holds; false at the deadline, which is only an answer: for steps a test
// tries again, as a user presses a key again that went nowhere.
inline bool holds_within(const std::function<bool()>& condition,
                         std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Polls until `condition` holds; false (and a test failure) at the deadline.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = wait_deadline) {
  if (holds_within(condition, deadline)) return true;
  ADD_FAILURE() << "the condition still did not hold at the deadline";
  return false;
}

// The task's value: nullopt (false for a task without one) when it was cancelled or missed the
// deadline. A task still running at the deadline fails the test and is cancelled; it is waited
// for once more, so that nothing it captured goes away under it.
template <class T>
auto wait_for_task(runtime::JoinHandle<T>& handle,
                   std::chrono::milliseconds deadline = wait_deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!handle.finished() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (!handle.finished()) {
    ADD_FAILURE() << "the task did not end before the deadline";
    handle.cancel();
    // However short the caller's deadline, a cancelled task gets the whole default one to end.
    if (!wait_until([&] { return handle.finished(); })) return decltype(handle.wait()){};
    handle.wait();
    return decltype(handle.wait()){};
  }
  return handle.wait();
}

// Spawns make_task() on the runtime and waits for it as wait_for_task does.
template <class F>
auto run_task(F make_task, std::chrono::milliseconds deadline = wait_deadline) {
  auto handle = runtime::spawn(std::move(make_task));
  return wait_for_task(handle, deadline);
}

}  // namespace pelmora_desktop::testing
