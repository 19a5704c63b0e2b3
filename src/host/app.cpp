#include "src/host/app.h"

#include "src/host/event_facility.h"

namespace pelmora_desktop::host {

Events& App::events() {
  static EventBus without_pages;
  return without_pages;
}

runtime::Task<std::expected<std::shared_ptr<Window>, HostError>> App::create_window_async(
    WindowSettings settings) {
  return call_on_main<std::shared_ptr<Window>>(*this,
                                               [this, settings = std::move(settings)]() mutable {
                                                 return create_window(std::move(settings));
                                               });
}

}  // namespace pelmora_desktop::host
