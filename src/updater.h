#pragma once
// The update check that the application menu starts. Runs as a task on the runtime.

#include "src/base/runtime/runtime.h"
#include "src/host/app.h"

namespace pelmora_desktop {

runtime::Task<void> check_for_updates(host::App& app);

}  // namespace pelmora_desktop
