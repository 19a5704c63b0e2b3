#pragma once
// The "window" page facility on GTK: the read-only commands title, is_visible, inner_size,
// outer_size and scale_factor of the calling window (or of the window named by "label").
// Commands run on the main thread.

#include <memory>

#include "src/host/page_facility.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;

// `app` must outlive the facility.
std::shared_ptr<PageFacility> make_window_facility_gtk(AppGtk& app);

}  // namespace pelmora_desktop::host::gtk
