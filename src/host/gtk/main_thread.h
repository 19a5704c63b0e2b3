#pragma once
// Which thread is the GTK main thread. mark_main_thread() once, on it, before anything else of the
// back end; the rest may be called from any thread.

#include <cassert>

namespace pelmora_desktop::host::gtk {

void mark_main_thread();
bool is_main_thread();

// Debug check at the GTK entry points: every GTK and WebKit call belongs on the main thread.
inline void assert_main_thread() {
  assert(is_main_thread());
}

}  // namespace pelmora_desktop::host::gtk
