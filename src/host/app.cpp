/*
 * Offers window creation to runtime tasks by passing create_window to call_on_main, which posts it
 * to the main thread and hands back its result.
 */
#include "src/host/app.h"

namespace pelmora_desktop::host {

runtime::Task<std::expected<std::shared_ptr<Window>, HostError>> App::create_window_async(
    WindowSettings settings) {
  return call_on_main<std::shared_ptr<Window>>(*this,
                                               [this, settings = std::move(settings)]() mutable {
                                                 return create_window(std::move(settings));
                                               });
}

}  // namespace pelmora_desktop::host
