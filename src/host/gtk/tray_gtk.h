#pragma once
// The tray on a StatusNotifierItem desktop: the icon is an org.kde.StatusNotifierItem object on
// the session bus with its menu exported through dbusmenu, offered to the desktop's
// org.kde.StatusNotifierWatcher whenever one runs. Main thread only.

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include "src/host/app.h"
#include "src/host/core/menu_events.h"
#include "src/host/tray.h"

namespace pelmora_desktop::host::gtk {

class TrayGtk final : public Tray {
 public:
  // Offers nothing to the desktop until create(). `item_id` becomes the item's Id.
  TrayGtk(App& app, MenuEventHandlers& menu_events, std::string item_id);
  ~TrayGtk() override;
  TrayGtk(const TrayGtk&) = delete;
  TrayGtk& operator=(const TrayGtk&) = delete;

  // Fails when the menu or the icon cannot be built, when the session bus cannot be reached or
  // the item cannot be exported on it, and on a second call. A watcher that is absent is no
  // failure: the item is registered each time the watcher's name gets an owner, and a refused
  // registration is tried again, at growing pauses, while that owner keeps the name. A template
  // image is shown in the theme's text colour on a black or white edge, and offered by name too,
  // as a symbolic icon written to a folder of the item's own before the item is registered.
  std::expected<void, HostError> create(TrayIconSettings settings) override;
  bool registered() const override { return registered_; }

  struct Exported;

 private:
  App& app_;
  MenuEventHandlers& menu_events_;
  std::string item_id_;
  std::unique_ptr<Exported> exported_;
  std::atomic<bool> registered_{false};
};

}  // namespace pelmora_desktop::host::gtk
