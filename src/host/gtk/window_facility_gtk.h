#pragma once
// The "window" and "webview" page facilities on GTK: the read-only commands title, is_visible,
// inner_size (the web view's, without the menu bar), outer_size and scale_factor of the calling
// window, and webview_size and webview_position of its web view (or of the window named by
// "label"). Sizes and positions are physical pixels. Commands run on the main thread.

#include <memory>

#include "src/host/core/page_facility.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;

// `app` must outlive the facilities.
std::shared_ptr<PageFacility> make_window_facility_gtk(AppGtk& app);
std::shared_ptr<PageFacility> make_web_view_facility_gtk(AppGtk& app);

}  // namespace pelmora_desktop::host::gtk
