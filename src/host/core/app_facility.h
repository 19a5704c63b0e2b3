#pragma once
// The cheap read-only page facilities: the application's identity ("app") and path resolution
// ("path"), and the facilities whose page commands this host does not offer. Built before the
// loop runs; their commands run on the main thread.

#include <memory>
#include <string>

#include "src/host/core/page_facility.h"

namespace pelmora_desktop::host {

// The version of this desktop host layer, which `host_version` reports.
inline constexpr std::string_view host_layer_version = "1.0.0";

// version, name, identifier and host_version of the calling application.
std::shared_ptr<PageFacility> make_app_facility();
// resolve_directory (AppData, AppLog, AppCache, Home, Temp), join, basename, dirname, extname,
// is_absolute; pure text work apart from the folder look-ups, nothing is created.
std::shared_ptr<PageFacility> make_path_facility();
// A registered facility with no page command: every command is "not found".
std::shared_ptr<PageFacility> make_facility_without_commands(std::string name);

}  // namespace pelmora_desktop::host
