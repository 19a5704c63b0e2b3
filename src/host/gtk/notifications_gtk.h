#pragma once
// OS notifications through libnotify. Showing is a blocking D-Bus call, so it happens on a thread
// of the facility's own; show() may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "src/host/notifications.h"

namespace pelmora_desktop::host::gtk {

class NotificationsGtk final : public Notifications {
 public:
  // Registers with libnotify under `app_identifier`. Main thread, once.
  static std::expected<std::unique_ptr<NotificationsGtk>, NotificationError> create(
      std::string app_identifier, std::string product_name);
  ~NotificationsGtk() override;

  void show(Notification notification, Done done = {}) override;

  // Main thread, once the event loop has ended and before the process does: waits until the
  // sender has handed everything queued to the server, for at most `bound` in all; then drops what
  // is still queued (its `done` never runs) and logs how many under the notification target. The
  // one wait of the main thread: the loop has nothing left to serve, and the bound keeps the end
  // of the process in sight.
  void finish(std::chrono::milliseconds bound);

 private:
  NotificationsGtk(std::string product_name);
  void send_loop();

  struct Item {
    Notification notification;
    Done done;
  };
  std::string product_name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;  // the queue is empty and nothing is being sent
  std::deque<Item> queue_;
  bool sending_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelmora_desktop::host::gtk
