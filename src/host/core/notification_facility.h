#pragma once
// The notification facility's page commands: the permission state (always granted: the desktop
// asks no permission of its own) and notify through the host's notification facility. Commands
// run on the main thread and never wait for the notification to show.

#include <memory>

#include "src/host/core/page_facility.h"

namespace pelmora_desktop::host {

std::shared_ptr<PageFacility> make_notification_facility();

}  // namespace pelmora_desktop::host
