#pragma once
// Every callback that GLib, GTK, WebKit or D-Bus calls runs its body through the ground layer's
// guarded(), so that no exception crosses their C frames. Main thread, as all of this back end's.

#include "src/base/failure/callback_guard.h"

namespace pelmora_desktop::host::gtk {

using base::guarded;

}  // namespace pelmora_desktop::host::gtk
