/*
 * Turns upload outcomes and progress into OS notifications, each notifier method formatting its
 * text and passing it to send_os_notification.
 */
#include "src/notifications.h"

#include <string>

#include <fmt/format.h>

#include "src/base/log/log.h"

namespace pelmora_desktop {

void send_os_notification(host::App& app, std::string_view title, std::string_view body) {
  // Title and body are copied, so the caller's views need not outlive the call; the outcome
  // reaches only the callback, and callers learn nothing of a failure.
  app.notifications().show(
      host::Notification{.title = std::string(title), .body = std::string(body)},
      [](std::expected<void, host::NotificationError> outcome) {
        if (!outcome) {
          log::logger("pelmora_desktop::notification")
              ->warn("failed to send OS notification: {}", outcome.error().message);
        }
      });
}

void DesktopUploadNotifier::upload_completed(std::string_view name, std::string_view) {
  send_os_notification(app_, "アップロード完了",
                       fmt::format("{} のアップロードが完了しました", name));
}

void DesktopUploadNotifier::upload_failed(std::string_view name, std::string_view message) {
  send_os_notification(app_, "アップロード失敗", fmt::format("{}: {}", name, message));
}

void DesktopUploadNotifier::upload_progress(std::size_t count) {
  // The count is put in as given, so 3 reads "3 件の…", and 0 would be shown too.
  send_os_notification(app_, "アップロード中",
                       fmt::format("{} 件のファイルをアップロードしています...", count));
}

}  // namespace pelmora_desktop
