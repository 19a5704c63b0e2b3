#include "src/notification.h"

#include <string>

#include "src/host/log/log.h"

namespace pelmora_desktop {

void send_os_notification(host::App& app, std::string_view title, std::string_view body) {
  app.notifications().show(
      host::Notification{.title = std::string(title), .body = std::string(body)},
      [](std::expected<void, host::NotificationError> outcome) {
        if (!outcome) {
          host::log::logger("pelmora_desktop::notification")
              ->warn("failed to send OS notification: {}", outcome.error().message);
        }
      });
}

}  // namespace pelmora_desktop
