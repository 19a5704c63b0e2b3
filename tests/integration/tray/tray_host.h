#pragma once
// The desktop's side of a tray item, for tests: reads the item's properties and menu and sends it
// clicks over a session-bus connection of its own. Calls block the calling thread, so they belong
// on a test thread, never on the thread that runs the program's event loop.

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/gtk/tray_watcher.h"

namespace pelmora_desktop::testing {

struct Pixmap {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> bytes;
};

// One entry of the top level of a dbusmenu layout.
struct MenuNode {
  int id = 0;
  std::string label;
  std::string type;  // "separator", or empty for a plain item
};

class TrayHost {
 public:
  static std::unique_ptr<TrayHost> connect() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (address == nullptr) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    if (connection == nullptr) return nullptr;
    return std::unique_ptr<TrayHost>(new TrayHost(connection));
  }
  ~TrayHost() {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(connection_, subscription_);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
    // Runs what the subscription left behind before the context goes.
    while (g_main_context_iteration(signals_, FALSE)) {
    }
    g_main_context_unref(signals_);
  }
  TrayHost(const TrayHost&) = delete;
  TrayHost& operator=(const TrayHost&) = delete;

  std::optional<std::vector<Pixmap>> icon_pixmaps(const test_support::RegisteredItem& item) {
    GVariant* value = property(item, "IconPixmap");
    if (value == nullptr) return std::nullopt;
    std::vector<Pixmap> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, value);
    gint32 width = 0;
    gint32 height = 0;
    GVariant* bytes = nullptr;
    while (g_variant_iter_next(&iter, "(ii@ay)", &width, &height, &bytes)) {
      gsize size = 0;
      const auto* data =
          static_cast<const std::uint8_t*>(g_variant_get_fixed_array(bytes, &size, sizeof(guint8)));
      out.push_back({width, height, std::vector<std::uint8_t>(data, data + size)});
      g_variant_unref(bytes);
    }
    g_variant_unref(value);
    return out;
  }

  std::optional<std::string> string_property(const test_support::RegisteredItem& item,
                                             const char* name) {
    GVariant* value = property(item, name);
    if (value == nullptr) return std::nullopt;
    std::string text = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    return text;
  }

  std::optional<bool> item_is_menu(const test_support::RegisteredItem& item) {
    GVariant* value = property(item, "ItemIsMenu");
    if (value == nullptr) return std::nullopt;
    const bool is_menu = g_variant_get_boolean(value) != FALSE;
    g_variant_unref(value);
    return is_menu;
  }

  std::optional<std::string> menu_path(const test_support::RegisteredItem& item) {
    return string_property(item, "Menu");
  }

  // From now on counts the item's NewIcon signals, on which a desktop reads the icon again.
  void count_new_icons(const test_support::RegisteredItem& item) {
    g_main_context_push_thread_default(signals_);
    subscription_ = g_dbus_connection_signal_subscribe(
        connection_, item.bus.c_str(), "org.kde.StatusNotifierItem", "NewIcon", item.path.c_str(),
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           gpointer data) { ++static_cast<TrayHost*>(data)->new_icons_; },
        this, nullptr);
    g_main_context_pop_thread_default(signals_);
    // The bus has the match rule once it answered a later call of ours.
    call(std::string("org.freedesktop.DBus"), "/org/freedesktop/DBus", "org.freedesktop.DBus",
         "GetId", nullptr);
  }
  // Whether `count` NewIcon signals have come in all, by `deadline`.
  bool wait_for_new_icons(int count, std::chrono::seconds deadline = std::chrono::seconds(30)) {
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (new_icons_ < count) {
      if (std::chrono::steady_clock::now() > end) return false;
      if (!g_main_context_iteration(signals_, FALSE)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    return true;
  }
  int new_icons() const { return new_icons_; }

  // Calls Activate, SecondaryActivate or ContextMenu with a place on the screen.
  bool call_item(const test_support::RegisteredItem& item, const char* method) {
    return call(item.bus, item.path, "org.kde.StatusNotifierItem", method,
                g_variant_new("(ii)", 10, 10));
  }

  std::optional<std::vector<MenuNode>> menu_layout(const std::string& bus,
                                                   const std::string& menu_path) {
    GVariant* reply =
        call_with_reply(bus, menu_path, "com.canonical.dbusmenu", "GetLayout",
                        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (reply == nullptr) return std::nullopt;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    std::vector<MenuNode> out;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* boxed = nullptr;
    while (g_variant_iter_next(&iter, "v", &boxed)) {
      MenuNode node;
      GVariant* properties = nullptr;
      g_variant_get_child(boxed, 0, "i", &node.id);
      properties = g_variant_get_child_value(boxed, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &text)) node.label = text;
      if (g_variant_lookup(properties, "type", "&s", &text)) node.type = text;
      g_variant_unref(properties);
      g_variant_unref(boxed);
      out.push_back(std::move(node));
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return out;
  }

  // Sends the dbusmenu event "clicked" for item `id`, as a desktop does when the user chooses it.
  bool click(const std::string& bus, const std::string& menu_path, int id) {
    return call(bus, menu_path, "com.canonical.dbusmenu", "Event",
                g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  }

 private:
  explicit TrayHost(GDBusConnection* connection)
      : connection_(connection), signals_(g_main_context_new()) {}

  GVariant* call_with_reply(const std::string& bus, const std::string& path, const char* interface,
                            const char* method, GVariant* parameters) {
    return g_dbus_connection_call_sync(connection_, bus.c_str(), path.c_str(), interface, method,
                                       parameters, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
                                       nullptr);
  }
  bool call(const std::string& bus, const std::string& path, const char* interface,
            const char* method, GVariant* parameters) {
    GVariant* reply = call_with_reply(bus, path, interface, method, parameters);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
  }
  GVariant* property(const test_support::RegisteredItem& item, const char* name) {
    GVariant* reply = call_with_reply(item.bus, item.path, "org.freedesktop.DBus.Properties", "Get",
                                      g_variant_new("(ss)", "org.kde.StatusNotifierItem", name));
    if (reply == nullptr) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  GDBusConnection* connection_;
  GMainContext* signals_;
  guint subscription_ = 0;
  int new_icons_ = 0;
};

}  // namespace pelmora_desktop::testing
