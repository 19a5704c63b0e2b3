#pragma once
// Responders whose answers a test can await: an answer given from a runtime task is waited for up
// to a deadline, never longer. Any thread.

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "src/host/page_request.h"

namespace pelmora_desktop::testing {

inline constexpr auto answer_deadline = std::chrono::seconds(20);

class AnswerSlot {
 public:
  host::PageResponder responder() {
    return host::PageResponder(
        [promise = promise_](host::PageAnswer answer) { promise->set_value(std::move(answer)); });
  }
  // The answer, or nullopt when none came by the deadline.
  std::optional<host::PageAnswer> wait() {
    if (future_.wait_for(answer_deadline) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }
  // Whether an answer has come already, without waiting.
  bool ready() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

 private:
  std::shared_ptr<std::promise<host::PageAnswer>> promise_ =
      std::make_shared<std::promise<host::PageAnswer>>();
  std::future<host::PageAnswer> future_ = promise_->get_future();
};

}  // namespace pelmora_desktop::testing
