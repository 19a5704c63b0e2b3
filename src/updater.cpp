#include "src/updater.h"

namespace pelmora_desktop {

runtime::Task<void> check_for_updates(host::App&) {
  co_return;
}

}  // namespace pelmora_desktop
