// A stand-in for a desktop's tray watcher (org.kde.StatusNotifierWatcher) on the session bus. It
// accepts the registrations of one process and writes a line per event on standard output, so
// that a test can find that process's tray item and talk to it as a desktop would:
//   owner                      the watcher's name is ours
//   registered BUS PATH        an item registered (by object path or by bus name)
//   refused BUS MICROSECONDS   a registration was refused, at that monotonic time
//   unregistered BUS PATH      that item's connection left the bus
//
// usage: pelmora_tray_watcher PID [REFUSALS]
//
// With REFUSALS, that many registrations of the process are answered UnknownObject first, as by a
// watcher that owns its name before its object is there.
// Items of other processes (other tests share the session bus) are refused, so that they behave
// as on a desktop without a tray. Ends with exit code 0 on SIGTERM or SIGINT, 2 on a usage error,
// 3 when the session bus cannot be reached.

#include <gio/gio.h>
#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

struct Item {
  std::string bus;
  std::string path;
  guint watch = 0;
};

struct Watcher {
  guint32 accepted_pid = 0;
  unsigned long refusals_left = 0;
  std::vector<Item*> items;
};

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

guint32 pid_of(GDBusConnection* connection, const gchar* sender) {
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  if (reply == nullptr) return 0;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return pid;
}

std::string service_text(const Item& item) {
  return item.bus + item.path;
}

void item_vanished(GDBusConnection* connection, const gchar*, gpointer data) {
  auto* watcher = static_cast<Watcher*>(g_object_get_data(G_OBJECT(connection), "watcher"));
  auto* item = static_cast<Item*>(data);
  say("unregistered " + item->bus + " " + item->path);
  g_dbus_connection_emit_signal(connection, nullptr, watcher_path, watcher_name,
                                "StatusNotifierItemUnregistered",
                                g_variant_new("(s)", service_text(*item).c_str()), nullptr);
  std::erase(watcher->items, item);
  g_bus_unwatch_name(item->watch);  // frees the item through its destroy notify
}

void method_called(GDBusConnection* connection, const gchar* sender, const gchar*, const gchar*,
                   const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                   gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  const std::string_view name = method;
  if (name == "RegisterStatusNotifierHost") {
    g_dbus_method_invocation_return_value(invocation, nullptr);
    return;
  }
  if (pid_of(connection, sender) != watcher->accepted_pid) {
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.AccessDenied",
                                               "this watcher serves another process");
    return;
  }
  if (watcher->refusals_left > 0) {
    --watcher->refusals_left;
    say("refused " + std::string(sender) + " " + std::to_string(g_get_monotonic_time()));
    g_dbus_method_invocation_return_dbus_error(invocation,
                                               "org.freedesktop.DBus.Error.UnknownObject",
                                               "no such object path '/StatusNotifierWatcher'");
    return;
  }
  const gchar* service = nullptr;
  g_variant_get(parameters, "(&s)", &service);
  auto* item = new Item;
  // An object path names the item on the caller's own connection; a bus name, on that name.
  if (service[0] == '/') {
    item->bus = sender;
    item->path = service;
  } else {
    item->bus = service;
    item->path = "/StatusNotifierItem";
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
  watcher->items.push_back(item);
  say("registered " + item->bus + " " + item->path);
  g_dbus_connection_emit_signal(connection, nullptr, watcher_path, watcher_name,
                                "StatusNotifierItemRegistered",
                                g_variant_new("(s)", service_text(*item).c_str()), nullptr);
  item->watch = g_bus_watch_name_on_connection(
      connection, item->bus.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr, &item_vanished, item,
      [](gpointer data) { delete static_cast<Item*>(data); });
}

GVariant* property_read(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                        const gchar* property, GError**, gpointer data) {
  auto* watcher = static_cast<Watcher*>(data);
  const std::string_view name = property;
  if (name == "RegisteredStatusNotifierItems") {
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("as"));
    for (const Item* item : watcher->items) {
      g_variant_builder_add(&builder, "s", service_text(*item).c_str());
    }
    return g_variant_builder_end(&builder);
  }
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

gboolean quit(gpointer loop) {
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fputs("usage: pelmora_tray_watcher PID [REFUSALS]\n", stderr);
    return 2;
  }
  Watcher watcher;
  watcher.accepted_pid = static_cast<guint32>(std::strtoul(argv[1], nullptr, 10));
  if (argc == 3) watcher.refusals_left = std::strtoul(argv[2], nullptr, 10);

  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (connection == nullptr) {
    std::fprintf(stderr, "pelmora_tray_watcher: %s\n", error->message);
    g_error_free(error);
    return 3;
  }
  g_object_set_data(G_OBJECT(connection), "watcher", &watcher);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
  static const GDBusInterfaceVTable vtable = {&method_called, &property_read, nullptr, {}};
  const guint object = g_dbus_connection_register_object(
      connection, watcher_path, node->interfaces[0], &vtable, &watcher, nullptr, nullptr);
  // Queued behind an earlier watcher that is still leaving: the name comes once it has gone.
  const guint owner = g_bus_own_name_on_connection(
      connection, watcher_name, G_BUS_NAME_OWNER_FLAGS_NONE,
      [](GDBusConnection*, const gchar*, gpointer) { say("owner"); }, nullptr, nullptr, nullptr);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  g_unix_signal_add(SIGTERM, &quit, loop);
  g_unix_signal_add(SIGINT, &quit, loop);
  g_main_loop_run(loop);

  g_bus_unown_name(owner);
  for (Item* item : std::vector<Item*>(watcher.items)) g_bus_unwatch_name(item->watch);
  g_dbus_connection_unregister_object(connection, object);
  g_dbus_connection_flush_sync(connection, nullptr, nullptr);
  g_dbus_node_info_unref(node);
  g_main_loop_unref(loop);
  g_object_unref(connection);
  return 0;
}
