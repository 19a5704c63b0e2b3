#pragma once
// The application-wide list of menu-event handlers, shared by the menu bar and the tray menu.

#include <mutex>
#include <vector>

#include "src/host/menu.h"

namespace pelmora_desktop::host {

class MenuEventHandlers {
 public:
  // Any thread.
  void add(MenuEventHandler handler);
  // Main thread. Every handler, in registration order; one added meanwhile hears the next event.
  void dispatch(App& app, const MenuEvent& event);

 private:
  std::mutex mutex_;
  std::vector<MenuEventHandler> handlers_;
};

}  // namespace pelmora_desktop::host
