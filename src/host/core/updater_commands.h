#pragma once
// The updater's page commands: check, download, install and download_and_install, each answered
// from a runtime task. An offered update is kept in the facility's table under the rid the check
// answers with; none of the commands restarts the program. handle() runs on the main thread.

#include <memory>

#include "src/host/core/page_facility.h"
#include "src/host/updater/updater_facility.h"

namespace pelmora_desktop::host {

std::shared_ptr<PageFacility> make_updater_page_facility(std::shared_ptr<UpdaterFacility> facility);

}  // namespace pelmora_desktop::host
