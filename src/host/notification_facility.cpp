/*
 * Builds the table of commands through which a page uses desktop notifications. The permission
 * commands share one fixed answer or resolve to true at once, without consulting the desktop,
 * while notify checks its options and then hands a Notification to the app's notifier.
 */
#include "src/host/notification_facility.h"

#include "src/host/app.h"
#include "src/host/table_facility.h"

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
    const nlohmann::json* options = nullptr;
    if (invocation.arguments.is_object()) {
      auto it = invocation.arguments.find("options");
      if (it != invocation.arguments.end()) options = &*it;
    }
    // The null pointer stands for both arguments that are no object and a missing "options" key,
    // so the two get the same rejection.
    if (options == nullptr || !options->is_object()) {
      return reject_argument(invocation, "options", "an object");
    }
    Notification notification;
    // An absent or null field keeps its empty string: {"title": null, "body": "Hi"} is still
    // shown. A value of another type, such as "body": 5, rejects the call before anything is
    // queued.
    for (auto [key, field] :
         {std::pair{"title", &notification.title}, std::pair{"body", &notification.body}}) {
      auto it = options->find(key);
      if (it == options->end() || it->is_null()) continue;
      if (!it->is_string()) return reject_argument(invocation, "options", "text title and body");
      *field = it->get<std::string>();
    }
    // The outcome is the facility's to log; the page is answered once the request is queued.
    invocation.app->notifications().show(std::move(notification));
    invocation.responder.resolve(nullptr);
  };
  return std::make_shared<TableFacility>("notification", std::move(commands));
}

}  // namespace pelmora_desktop::host
