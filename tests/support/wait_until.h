#pragma once
// Polls a condition from a test thread until it holds, failing the test at a deadline instead of
// hanging.

#include <chrono>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

namespace pelmora_desktop::testing {

// True once `condition` holds; false, with a test failure, when it still does not at the deadline.
inline bool wait_until(const std::function<bool()>& condition,
                       std::chrono::seconds deadline = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "the condition still did not hold at the deadline";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace pelmora_desktop::testing
