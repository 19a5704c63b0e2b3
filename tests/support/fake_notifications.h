#pragma once
// A dumb stand-in for host::Notifications: records every notification and answers with a canned
// outcome, calling `done` on the caller's thread before show() returns. Any thread.

#include <mutex>
#include <vector>

#include "src/host/notifications.h"

namespace pelmora_desktop::testing {

class FakeNotifications final : public host::Notifications {
 public:
  void show(host::Notification notification, Done done = {}) override {
    std::expected<void, host::NotificationError> outcome;
    {
      std::scoped_lock lock(mutex_);
      shown_.push_back(std::move(notification));
      outcome = outcome_;
    }
    if (done) done(std::move(outcome));
  }

  void set_outcome(std::expected<void, host::NotificationError> outcome) {
    std::scoped_lock lock(mutex_);
    outcome_ = std::move(outcome);
  }
  std::vector<host::Notification> shown() const {
    std::scoped_lock lock(mutex_);
    return shown_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<host::Notification> shown_;
  std::expected<void, host::NotificationError> outcome_;
};

}  // namespace pelmora_desktop::testing
