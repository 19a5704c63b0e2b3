#include "src/host/core/menu_events.h"

#include <utility>

namespace pelmora_desktop::host {

void MenuEventHandlers::add(MenuEventHandler handler) {
  std::scoped_lock lock(mutex_);
  handlers_.push_back(std::move(handler));
}

void MenuEventHandlers::dispatch(App& app, const MenuEvent& event) {
  // A copy: a handler may register another one, and no lock is held while handlers run.
  std::vector<MenuEventHandler> handlers;
  {
    std::scoped_lock lock(mutex_);
    handlers = handlers_;
  }
  for (const auto& handler : handlers) {
    if (handler) handler(app, event);
  }
}

}  // namespace pelmora_desktop::host
