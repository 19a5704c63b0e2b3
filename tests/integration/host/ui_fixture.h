#pragma once
// Fixtures of the tests of the windows' furniture (menu bar, dialogs, drops, geometry): the
// program's context with in-memory pages, a display of the process's own (xdotool moves its
// pointer and presses its keys), and ways into the GTK widgets. Test thread, which runs the loop.

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "config/asset_table.h"
#include "config/context.h"
#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/window_gtk.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/command.h"
#include "tests/support/private_display.h"

namespace pelmora_desktop::testing {

class UiTest : public HostTest {
 protected:
  static void SetUpTestSuite() {
    HostTest::SetUpTestSuite();
    use_private_display();
  }

  // The built-in context (configuration, permission tables, icon, page API) with `pages` as the
  // local page table, and the dialog facility.
  std::unique_ptr<host::App> make_ui_app(std::unique_ptr<MapAssetSource> pages,
                                         host::SetupHook setup) {
    auto context = app_context::create_context(app_context::embedded_asset_table());
    context.assets = std::move(pages);
    host::AppBuilder builder;
    builder.setup(std::move(setup)).dialog();
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), std::move(context));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  // Main thread: the GTK window of `label`, null when there is none.
  static GtkWindow* gtk_window_of(host::App& app, std::string_view label) {
    auto* gtk = host::gtk::AppGtk::live(app);
    auto window = gtk != nullptr ? gtk->window_gtk(label) : nullptr;
    return window && window->alive() ? window->widget() : nullptr;
  }
  static GtkWidget* web_view_of(host::App& app, std::string_view label) {
    auto window = host::gtk::AppGtk::live(app)->window_gtk(label);
    return window ? GTK_WIDGET(window->web_view_gtk().widget()) : nullptr;
  }
  static unsigned long xid_of(GtkWindow* window) {
    return GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(window)));
  }

  // The menu bars the window shows.
  static std::vector<GtkWidget*> menu_bars(GtkWindow* window) {
    std::vector<GtkWidget*> bars;
    GtkWidget* box = gtk_bin_get_child(GTK_BIN(window));
    GList* children = gtk_container_get_children(GTK_CONTAINER(box));
    for (GList* child = children; child != nullptr; child = child->next) {
      if (GTK_IS_MENU_BAR(child->data)) bars.push_back(GTK_WIDGET(child->data));
    }
    g_list_free(children);
    return bars;
  }
  // The labels of a menu's items, in order ("" for a separator).
  static std::vector<std::string> labels(GtkWidget* menu) {
    std::vector<std::string> out;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr; child = child->next) {
      const char* label = GTK_IS_SEPARATOR_MENU_ITEM(child->data)
                              ? nullptr
                              : gtk_menu_item_get_label(GTK_MENU_ITEM(child->data));
      out.emplace_back(label != nullptr ? label : "");
    }
    g_list_free(children);
    return out;
  }
  // The item labelled `label` anywhere in `menu` and its submenus, or null.
  static GtkMenuItem* item_labelled(GtkWidget* menu, std::string_view label) {
    GtkMenuItem* found = nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next) {
      auto* item = GTK_MENU_ITEM(child->data);
      const char* text = gtk_menu_item_get_label(item);
      if (text != nullptr && label == text) {
        found = item;
      } else if (GtkWidget* submenu = gtk_menu_item_get_submenu(item)) {
        found = item_labelled(submenu, label);
      }
    }
    g_list_free(children);
    return found;
  }
};

}  // namespace pelmora_desktop::testing
