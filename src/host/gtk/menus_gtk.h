#pragma once
// The menu facility on GTK: the application-wide menu bar, built anew for every window from the
// installed values, and the menu events of its items, handed to the application-wide handlers.
// set_app_menu and attach on the main thread; on_menu_event from any thread.

#include <gtk/gtk.h>

#include <expected>
#include <optional>

#include "src/host/core/menu_events.h"
#include "src/host/menu.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;
class WindowGtk;

class MenusGtk final : public Menus {
 public:
  // `app` and `handlers` must outlive the facility.
  MenusGtk(AppGtk& app, MenuEventHandlers& handlers) : app_(app), handlers_(handlers) {}

  std::expected<void, HostError> set_app_menu(MenuBar bar) override;
  void on_menu_event(MenuEventHandler handler) override;

  // Main thread: gives a window that is being built the bar installed so far, if any.
  void attach(WindowGtk& window);

  // The label each predefined item shows: GTK's own, in the language of the thread's locale ("_"
  // marks the access key); empty for a separator.
  static const char* predefined_label(PredefinedMenuItem kind);

 private:
  void show_in(WindowGtk& window) const;
  GtkWidget* make_entry(WindowGtk& window, const MenuEntry& entry,
                        GtkAccelGroup* accelerators) const;
  GtkWidget* make_submenu(WindowGtk& window, const Submenu& submenu,
                          GtkAccelGroup* accelerators) const;

  AppGtk& app_;
  MenuEventHandlers& handlers_;
  std::optional<MenuBar> bar_;  // main thread
};

}  // namespace pelmora_desktop::host::gtk
