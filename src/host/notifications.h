#pragma once
// The OS notification facility. show() may be called from any thread and never blocks it.

#include <expected>
#include <functional>
#include <string>

namespace pelmora_desktop::host {

struct NotificationError {
  enum class Code { NotRegistered, ShowFailed };
  Code code;
  std::string message;  // display text
};

struct Notification {
  std::string title;  // empty: the product name
  std::string body;
};

class Notifications {
 public:
  using Done = std::move_only_function<void(std::expected<void, NotificationError>)>;

  virtual ~Notifications() = default;
  // Queues the notification and returns at once. `done`, when given, runs exactly once on the
  // facility's own thread with the outcome; it must not block for long.
  virtual void show(Notification notification, Done done = {}) = 0;
};

}  // namespace pelmora_desktop::host
