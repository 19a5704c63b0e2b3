#pragma once
// Deadline-bound waits for the runtime tests: a stuck task fails the test instead of hanging it.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::runtime::testing {

inline constexpr auto test_deadline = std::chrono::seconds(20);

// Polls until the condition holds; false (and a test failure) at the deadline.
inline bool wait_until(const std::function<bool()>& condition) {
  const auto until = std::chrono::steady_clock::now() + test_deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "condition still false at the deadline";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The task's result once it has ended; a task still running at the deadline fails the test and
// is cancelled.
template <class T>
auto finish(JoinHandle<T>& handle) {
  if (!wait_until([&] { return handle.finished(); })) {
    handle.cancel();
    return decltype(handle.wait()){};
  }
  return handle.wait();
}

}  // namespace pelmora_desktop::runtime::testing
