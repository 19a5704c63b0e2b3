/*
 * Checks a menu bar value in full, keeps it, and builds a separate set of GTK widgets from it for
 * each window, since a widget has only one parent. set_app_menu() runs check() over the whole tree
 * first, so the build functions follow the entries' pointers without testing them again. It then
 * goes over the windows that are alive, while attach() serves a window under construction from the
 * same bar_. Activation goes the other way: activated() posts either an event for the shared
 * handlers or a predefined action on the item's own window.
 */
#include "src/host/gtk/menus_gtk.h"

#include <memory>
#include <string>
#include <variant>

#include "src/host/core/menu_accelerator.h"
#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/gobject_ptr.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/window_gtk.h"

namespace pelmora_desktop::host::gtk {
namespace {

HostError refused(std::string message) {
  return HostError{HostError::Code::OperationFailed, std::move(message)};
}

struct KeyBinding {
  guint key = 0;
  GdkModifierType modifiers{};
};

// Called by check() to turn a bad accelerator into an error, and again by make_entry() to get the
// values to bind. Modifiers are mapped one by one: Control with Shift gives GDK_CONTROL_MASK |
// GDK_SHIFT_MASK, which is 4 | 1 = 5.
std::expected<KeyBinding, std::string> binding_of(const std::string& text) {
  auto accelerator = parse_accelerator(text);
  if (!accelerator) return std::unexpected(accelerator.error());
  const guint key = gdk_keyval_from_name(accelerator->key.c_str());
  // GDK reports an unknown key name as VoidSymbol, an ordinary key value, so it has to be caught
  // here.
  if (key == GDK_KEY_VoidSymbol || key == 0) {
    return std::unexpected("accelerator \"" + text + "\" names a key this desktop does not have");
  }
  unsigned modifiers = 0;
  if (accelerator->modifiers & Accelerator::Control) modifiers |= GDK_CONTROL_MASK;
  if (accelerator->modifiers & Accelerator::Shift) modifiers |= GDK_SHIFT_MASK;
  if (accelerator->modifiers & Accelerator::Alt) modifiers |= GDK_MOD1_MASK;
  if (accelerator->modifiers & Accelerator::Super) modifiers |= GDK_SUPER_MASK;
  return KeyBinding{key, static_cast<GdkModifierType>(modifiers)};
}

// Declared ahead because the two overloads call each other, once for each level of nested
// submenus.
std::expected<void, HostError> check(const std::vector<MenuEntry>& entries);

// Stops at the first problem, depth first. A predefined item matches neither branch and passes.
std::expected<void, HostError> check(const MenuEntry& entry) {
  if (const auto* item = std::get_if<std::shared_ptr<const MenuItem>>(&entry)) {
    if (!*item) return std::unexpected(refused("a menu holds an empty item"));
    // A MenuEvent carries nothing but the identifier, so handlers could not tell which item was
    // chosen without one.
    if ((*item)->id.empty()) {
      return std::unexpected(refused("menu item \"" + (*item)->label + "\" has no identifier"));
    }
    if ((*item)->accelerator) {
      if (auto binding = binding_of(*(*item)->accelerator); !binding) {
        return std::unexpected(refused(binding.error()));
      }
    }
  } else if (const auto* submenu = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
    if (!*submenu) return std::unexpected(refused("a menu holds an empty submenu"));
    return check((*submenu)->entries);
  }
  return {};
}

std::expected<void, HostError> check(const std::vector<MenuEntry>& entries) {
  for (const auto& entry : entries) {
    if (auto fine = check(entry); !fine) return fine;
  }
  return {};
}

// What an activated item does; freed with the item's widget.
struct ItemAction {
  AppGtk* app;
  MenuEventHandlers* handlers;
  // Weak, so an item does not keep its window alive, and an action that runs late can find out
  // that the window is gone.
  std::weak_ptr<WindowGtk> window;
  // The identifier of a program's own item, or a predefined action; the alternative held decides
  // the path in activated().
  std::variant<std::string, PredefinedMenuItem> what;
};

// Editing kinds only choose a command, which the last line sends to the web view; window kinds act
// at once and return.
void run_predefined(WindowGtk& window, PredefinedMenuItem kind) {
  WebKitWebView* view = window.web_view_gtk().widget();
  const char* command = nullptr;
  switch (kind) {
    case PredefinedMenuItem::Undo:
      command = WEBKIT_EDITING_COMMAND_UNDO;
      break;
    case PredefinedMenuItem::Redo:
      command = WEBKIT_EDITING_COMMAND_REDO;
      break;
    case PredefinedMenuItem::Cut:
      command = WEBKIT_EDITING_COMMAND_CUT;
      break;
    case PredefinedMenuItem::Copy:
      command = WEBKIT_EDITING_COMMAND_COPY;
      break;
    case PredefinedMenuItem::Paste:
      command = WEBKIT_EDITING_COMMAND_PASTE;
      break;
    case PredefinedMenuItem::SelectAll:
      command = WEBKIT_EDITING_COMMAND_SELECT_ALL;
      break;
    case PredefinedMenuItem::Minimize:
      gtk_window_iconify(window.widget());
      return;
    case PredefinedMenuItem::Maximize:
      gtk_window_maximize(window.widget());
      return;
    case PredefinedMenuItem::CloseWindow:
      window.request_close();
      return;
    case PredefinedMenuItem::Separator:
      return;
  }
  if (view != nullptr && command != nullptr) webkit_web_view_execute_editing_command(view, command);
}

void activated(GtkMenuItem*, gpointer data) {
  guarded("menu item activate", [&] {
    const auto* action = static_cast<const ItemAction*>(data);
    // Posted: a handler or the action itself may replace the bar or destroy the window that holds
    // the item being activated.
    if (const auto* id = std::get_if<std::string>(&action->what)) {
      // Copies the values out instead of capturing `action`, which is deleted with the widget and
      // may be gone when the task runs.
      action->app->post_to_main([app = action->app, handlers = action->handlers, id = *id] {
        handlers->dispatch(*app, MenuEvent{id});
      });
      return;
    }
    action->app->post_to_main(
        [window = action->window, kind = std::get<PredefinedMenuItem>(action->what)] {
          auto live = window.lock();
          // Locking is not enough: another shared_ptr may still hold the object of a window that
          // is no longer alive().
          if (live && live->alive()) run_predefined(*live, kind);
        });
  });
}

// The signal connection owns the heap copy: GLib runs the deleter when the closure is released, on
// disconnection or with the widget.
void connect(GtkWidget* item, ItemAction action) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(&activated), new ItemAction(std::move(action)),
      [](gpointer p, GClosure*) { delete static_cast<ItemAction*>(p); }, GConnectFlags{});
}

}  // namespace

const char* MenusGtk::predefined_label(PredefinedMenuItem kind) {
  // GTK's own texts for these actions, from its translation domain (which gtk_init binds), so a
  // session reads them in its own language with GTK's access keys.
  constexpr const char* gtk_domain = "gtk30";
  switch (kind) {
    case PredefinedMenuItem::Separator:
      return "";
    case PredefinedMenuItem::Undo:
      // The context is part of the lookup key along with the text. If the catalogue has no match,
      // the English text passed in comes back, so a label is never missing.
      return g_dpgettext2(gtk_domain, "Stock label", "_Undo");
    case PredefinedMenuItem::Redo:
      return g_dpgettext2(gtk_domain, "Stock label", "_Redo");
    case PredefinedMenuItem::Cut:
      return g_dgettext(gtk_domain, "Cu_t");
    case PredefinedMenuItem::Copy:
      return g_dgettext(gtk_domain, "_Copy");
    case PredefinedMenuItem::Paste:
      return g_dgettext(gtk_domain, "_Paste");
    case PredefinedMenuItem::SelectAll:
      return g_dgettext(gtk_domain, "Select _All");
    // The texts of GTK's own window menu, which have no access key.
    case PredefinedMenuItem::Minimize:
      return g_dgettext(gtk_domain, "Minimize");
    case PredefinedMenuItem::Maximize:
      return g_dgettext(gtk_domain, "Maximize");
    case PredefinedMenuItem::CloseWindow:
      return g_dpgettext2(gtk_domain, "Stock label", "_Close");
  }
  return "";
}

std::expected<void, HostError> MenusGtk::set_app_menu(MenuBar bar) {
  if (!is_main_thread()) {
    return std::unexpected(
        HostError{HostError::Code::NotMainThread, "the menu bar is set on the main thread"});
  }
  // Everything is checked before bar_ changes, so a refused bar leaves the installed one, and what
  // the windows show, as they were.
  for (const auto& submenu : bar.submenus) {
    if (!submenu) return std::unexpected(refused("a menu bar holds an empty submenu"));
    if (auto fine = check(submenu->entries); !fine) return fine;
  }
  bar_ = std::move(bar);
  for (const auto& window : app_.windows_gtk()) {
    if (window->alive()) show_in(*window);
  }
  return {};
}

void MenusGtk::on_menu_event(MenuEventHandler handler) {
  handlers_.add(std::move(handler));
}

void MenusGtk::attach(WindowGtk& window) {
  assert_main_thread();
  // An unset bar_ means none was installed yet, which differs from an installed bar without
  // submenus: that one still gives the window an empty menu bar.
  if (bar_) show_in(window);
}

// Needs bar_ to be set, which both callers ensure. Each call makes a new accelerator group, so a
// shortcut activates the item in the window it was built for. The group is held here during the
// build and then moves to the window together with the bar.
void MenusGtk::show_in(WindowGtk& window) const {
  auto accelerators = GObjectPtr<GtkAccelGroup>::adopt(gtk_accel_group_new());
  GtkWidget* bar = gtk_menu_bar_new();
  for (const auto& submenu : bar_->submenus) {
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), make_submenu(window, *submenu, accelerators.get()));
  }
  window.set_menu_bar(bar, std::move(accelerators));
}

// Calls make_entry(), which calls back here for nested submenus; all levels share the window's one
// accelerator group. The returned title item holds the menu and everything in it, so the caller
// only has to append the title.
GtkWidget* MenusGtk::make_submenu(WindowGtk& window, const Submenu& submenu,
                                  GtkAccelGroup* accelerators) const {
  GtkWidget* title = gtk_menu_item_new_with_label(submenu.title.c_str());
  gtk_widget_set_sensitive(title, submenu.enabled ? TRUE : FALSE);
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accelerators);
  for (const auto& entry : submenu.entries) {
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), make_entry(window, entry, accelerators));
  }
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(title), menu);
  return title;
}

GtkWidget* MenusGtk::make_entry(WindowGtk& window, const MenuEntry& entry,
                                GtkAccelGroup* accelerators) const {
  // The empty string is only a start value: the branches that connect the action fill in `what`
  // first, and submenus and separators drop it.
  ItemAction action{&app_, &handlers_, window.weak_from_this(), std::string()};
  if (const auto* item = std::get_if<std::shared_ptr<const MenuItem>>(&entry)) {
    // The program's own text is shown as it is: an underscore in it is no access key.
    GtkWidget* widget = gtk_menu_item_new_with_label((*item)->label.c_str());
    gtk_widget_set_sensitive(widget, (*item)->enabled ? TRUE : FALSE);
    if ((*item)->accelerator) {
      // Parsed again because the entry keeps only the text. check() has accepted it already;
      // should it fail now, the item is shown without a shortcut.
      if (auto binding = binding_of(*(*item)->accelerator)) {
        // Bound to the "activate" signal, so the key takes the same path as a click, and visible,
        // so the label shows it.
        gtk_widget_add_accelerator(widget, "activate", accelerators, binding->key,
                                   binding->modifiers, GTK_ACCEL_VISIBLE);
      }
    }
    action.what = (*item)->id;
    connect(widget, std::move(action));
    return widget;
  }
  if (const auto* submenu = std::get_if<std::shared_ptr<const Submenu>>(&entry)) {
    return make_submenu(window, **submenu, accelerators);
  }
  const auto kind = std::get<PredefinedMenuItem>(entry);
  if (kind == PredefinedMenuItem::Separator) return gtk_separator_menu_item_new();
  // Unlike the program's labels, GTK's texts mark their access key: "Cu_t" is shown as "Cut" with
  // t as the key.
  GtkWidget* widget = gtk_menu_item_new_with_mnemonic(predefined_label(kind));
  action.what = kind;
  connect(widget, std::move(action));
  return widget;
}

}  // namespace pelmora_desktop::host::gtk
