/*
 * Builds a command table in which the permission commands answer at once with fixed values, while
 * notify checks its arguments, fills a notification and hands it to the application.
 */
#include "src/host/core/notification_facility.h"

#include "src/host/app.h"
#include "src/host/core/command_arguments.h"
#include "src/host/core/table_facility.h"

namespace pelmora_desktop::host {

std::shared_ptr<PageFacility> make_notification_facility() {
  TableFacility::Commands commands;
  auto granted = [](Invocation& invocation) { invocation.responder.resolve("granted"); };
  commands["permission_state"] = granted;
  commands["request_permission"] = granted;
  commands["check_permissions"] = granted;
  commands["is_permission_granted"] = [](Invocation& invocation) {
    invocation.responder.resolve(true);
  };
  commands["notify"] = [](Invocation& invocation) {
    auto options = CommandArguments(invocation.arguments).object("options");
    if (!options) return reject_argument(invocation, "options", "an object");
    const CommandArguments fields(options->get());
    Notification notification;
    for (auto [key, field] :
         {std::pair{"title", &notification.title}, std::pair{"body", &notification.body}}) {
      // Two layers: the outer one is empty when the field has the wrong type, which refuses the
      // whole request, the inner one when no text was given, which leaves the notification's field
      // at its default. Nothing is shown until both fields have been read.
      auto text = fields.optional_text(key);
      if (!text) return reject_argument(invocation, "options", "text title and body");
      if (*text) *field = std::move(**text);
    }
    // The outcome is the facility's to log; the page is answered once the request is queued.
    invocation.app->notifications().show(std::move(notification));
    invocation.responder.resolve(nullptr);
  };
  return std::make_shared<TableFacility>("notification", std::move(commands));
}

}  // namespace pelmora_desktop::host
