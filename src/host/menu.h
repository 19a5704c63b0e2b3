#pragma once
// The menu facility: menus built from plain values, the application-wide menu bar that every
// window shows, and the application-wide list of menu-event handlers that hears the menu bar and
// the tray menu alike. Values may be built on any thread; members say where they may be called.

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/host/host_error.h"

namespace pelmora_desktop::host {

class App;

// An item the program defines: its identifier comes back in the menu event, byte for byte.
struct MenuItem {
  std::string id;
  std::string label;
  bool enabled = true;
  // Modifiers and one key joined by "+": "CmdOrCtrl+U", "Ctrl+Shift+F5" (menu_accelerator.h).
  // Shown beside the label and bound in every window's menu bar; a window runs a bound key before
  // the page sees it, so a key the page's text fields need (Ctrl+C, Ctrl+V) is no accelerator to
  // give. None: the item has no accelerator.
  std::optional<std::string> accelerator{};
};

// Items the facility defines, with its own label and standard action for their kind, acting on
// the window whose menu bar was used: the edit items run the web view's editing command, minimise
// and maximise act on the window, close-window sends it a close request (which its handlers may
// prevent). They have no accelerator: the web view keeps its own editing keys.
enum class PredefinedMenuItem {
  Separator,
  Undo,
  Redo,
  Cut,
  Copy,
  Paste,
  SelectAll,
  Minimize,
  Maximize,
  CloseWindow,
};

struct Submenu;

// One entry of a menu. Items and submenus are shared, so one item object can sit in two menus.
using MenuEntry = std::variant<std::shared_ptr<const MenuItem>, PredefinedMenuItem,
                               std::shared_ptr<const Submenu>>;

struct Submenu {
  std::string title;
  bool enabled = true;
  std::vector<MenuEntry> entries;
};

struct MenuBar {
  std::vector<std::shared_ptr<const Submenu>> submenus;
};

// The choice of one of the program's items, from the menu bar of any window or from the tray menu.
struct MenuEvent {
  std::string id;
};

// Runs on the main thread.
using MenuEventHandler = std::function<void(App& app, const MenuEvent& event)>;

class Menus {
 public:
  virtual ~Menus() = default;

  // Main thread. Installs `bar` as the application-wide menu: shown in every window, those that
  // exist and those built later, above the web view, which keeps its size (the window grows by
  // the bar). A bar installed before is discarded everywhere. Fails (and changes nothing) with
  // OperationFailed when an accelerator cannot be read or an item has an empty identifier, and
  // with NotMainThread off the main thread.
  virtual std::expected<void, HostError> set_app_menu(MenuBar bar) = 0;

  // Any thread. Adds `handler` to the application-wide list: every menu event, whether from the
  // menu bar or the tray menu, reaches every handler on the main thread in registration order.
  virtual void on_menu_event(MenuEventHandler handler) = 0;
};

}  // namespace pelmora_desktop::host
