#pragma once
// OS notifications of the program. Any thread: the host's facility never blocks the caller.

#include <string_view>

#include "src/host/app.h"

namespace pelmora_desktop {

// Shows one notification with this title and body; a failure is logged at warn under
// "pelmora_desktop::notification" and goes no further.
void send_os_notification(host::App& app, std::string_view title, std::string_view body);

}  // namespace pelmora_desktop
