#pragma once
// Waits for a spawned runtime task from a test thread, bounded by a deadline, so that a test fails
// instead of hanging. Test threads only (never a runtime worker).

#include <chrono>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::test_support {

// The task's value; nullopt when it was cancelled, threw, or missed the deadline (which also
// fails the test).
template <class T>
std::optional<T> wait_for_task(runtime::JoinHandle<T>& handle,
                               std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto give_up = std::chrono::steady_clock::now() + deadline;
  while (!handle.finished()) {
    if (std::chrono::steady_clock::now() > give_up) {
      ADD_FAILURE() << "the task did not end before the deadline";
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return handle.wait();
}

// Spawns make_task() and waits for it as above.
template <class F>
auto run_task(F make_task, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
  auto handle = runtime::spawn(std::move(make_task));
  return wait_for_task(handle, deadline);
}

}  // namespace pelmora_desktop::test_support
