#pragma once
// A stand-in notification server (org.freedesktop.Notifications) on the session bus for tests: it
// records every notification that this process, or a program it started, asks it to show. Runs on a
// thread and bus connection of its own; any test thread may call it. Header-only because the shared
// support library is also built without GLib (the sanitizer runs of the unit tests); only
// GTK-linked tests include it.

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pelmora_desktop::test_support {

struct ReceivedNotification {
  std::string app_name;
  std::string summary;
  std::string body;
};

class NotificationDaemon {
 public:
  static constexpr const char* bus_name = "org.freedesktop.Notifications";

  // Owns the name on the session bus, waiting in the bus's queue behind an earlier owner until
  // `deadline`. Null when there is no session bus or the name could not be had in time.
  static std::unique_ptr<NotificationDaemon> start(
      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    std::unique_ptr<NotificationDaemon> daemon(new NotificationDaemon());
    daemon->thread_ = std::thread([d = daemon.get()] { d->serve(); });
    std::unique_lock lock(daemon->mutex_);
    daemon->changed_.wait_for(lock, deadline, [&] { return daemon->state_ != State::Starting; });
    if (daemon->state_ != State::Owner) return nullptr;  // the destructor stops the thread
    return daemon;
  }

  ~NotificationDaemon() {
    {
      std::scoped_lock lock(mutex_);
      stopping_ = true;
      // Quit from inside the loop: a quit that came before g_main_loop_run would be lost.
      if (loop_ != nullptr) {
        GSource* source = g_idle_source_new();
        g_source_set_callback(
            source,
            [](gpointer loop) {
              g_main_loop_quit(static_cast<GMainLoop*>(loop));
              return G_SOURCE_REMOVE;
            },
            loop_, nullptr);
        g_source_attach(source, g_main_loop_get_context(loop_));
        g_source_unref(source);
      }
    }
    if (thread_.joinable()) thread_.join();
  }
  NotificationDaemon(const NotificationDaemon&) = delete;
  NotificationDaemon& operator=(const NotificationDaemon&) = delete;

  // How the server says it reads a body from now on: as plain text (the start), or as markup
  // ("body-markup"), as the servers of the common desktops do.
  enum class Body { Plain, Markup };
  void set_body(Body body) {
    std::scoped_lock lock(mutex_);
    body_ = body;
  }

  // How fast the server keeps up: each call is handled (recorded and answered) `pause` after it
  // arrives, as a busy server would; none makes it hang, holding every call until a pause is set
  // again, which handles the held ones at once. Zero at the start.
  void set_pause(std::optional<std::chrono::milliseconds> pause) {
    std::vector<GDBusMethodInvocation*> held;
    {
      std::scoped_lock lock(mutex_);
      pause_ = pause;
      if (pause && loop_ != nullptr) held.swap(held_);
    }
    for (GDBusMethodInvocation* invocation : held) handle_later(invocation, 0);
  }

  std::vector<ReceivedNotification> received() const {
    std::scoped_lock lock(mutex_);
    return received_;
  }

 private:
  enum class State { Starting, Owner, Failed };

  NotificationDaemon() = default;

  static constexpr const char* introspection_xml =
      "<node><interface name='org.freedesktop.Notifications'>"
      "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
      "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
      "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/>"
      "<arg type='i' direction='in'/><arg type='u' direction='out'/></method>"
      "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
      "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
      "<method name='GetServerInformation'><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/><arg type='s' direction='out'/>"
      "<arg type='s' direction='out'/></method>"
      "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
      "</interface></node>";

  void set_state(State state) {
    {
      std::scoped_lock lock(mutex_);
      if (state_ == State::Starting) state_ = state;
    }
    changed_.notify_all();
  }

  static bool from_this_process_tree(GDBusConnection* connection, const gchar* sender) {
    GVariant* reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "GetConnectionUnixProcessID", g_variant_new("(s)", sender), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return descends_from_this_process_tree(static_cast<pid_t>(pid));
  }

  // This process or one it started (the program of an end-to-end run), by the parents in /proc.
  static bool descends_from_this_process_tree(pid_t pid) {
    for (int depth = 0; depth < 64 && pid > 1; ++depth) {
      if (pid == ::getpid()) return true;
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const auto name_end = text.rfind(')');
      if (name_end == std::string::npos) return false;
      std::istringstream rest(text.substr(name_end + 1));
      char state = 0;
      pid_t parent = 0;
      if (!(rest >> state >> parent)) return false;
      pid = parent;
    }
    return false;
  }

  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant*, GDBusMethodInvocation* invocation, gpointer self) {
    auto* daemon = static_cast<NotificationDaemon*>(self);
    std::optional<std::chrono::milliseconds> pause;
    {
      std::scoped_lock lock(daemon->mutex_);
      pause = daemon->pause_;
      if (!pause) {
        daemon->held_.push_back(invocation);
        return;
      }
    }
    if (pause->count() == 0) {
      daemon->handle(invocation);
    } else {
      daemon->handle_later(invocation, static_cast<guint>(pause->count()));
    }
  }

  // Handles the call on the server's thread after `pause_ms`, in the order the calls came.
  void handle_later(GDBusMethodInvocation* invocation, guint pause_ms) {
    struct Call {
      NotificationDaemon* daemon;
      GDBusMethodInvocation* invocation;
    };
    GSource* source = g_timeout_source_new(pause_ms);
    g_source_set_callback(
        source,
        [](gpointer data) {
          auto* call = static_cast<Call*>(data);
          call->daemon->handle(std::exchange(call->invocation, nullptr));
          return G_SOURCE_REMOVE;
        },
        new Call{this, invocation},
        [](gpointer data) {
          auto* call = static_cast<Call*>(data);
          // The server stopped first: the caller is told, not left waiting.
          if (call->invocation != nullptr) refuse(call->invocation);
          delete call;
        });
    {
      std::scoped_lock lock(mutex_);
      if (loop_ != nullptr) g_source_attach(source, g_main_loop_get_context(loop_));
    }
    // Never attached (the server has stopped): this runs the destroy notify.
    g_source_unref(source);
  }

  static void refuse(GDBusMethodInvocation* invocation) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.NoServer",
                                               "the notification server stopped");
  }

  void handle(GDBusMethodInvocation* invocation) {
    GDBusConnection* connection = g_dbus_method_invocation_get_connection(invocation);
    GVariant* parameters = g_dbus_method_invocation_get_parameters(invocation);
    const std::string name = g_dbus_method_invocation_get_method_name(invocation);
    if (name == "Notify") {
      // Other test programs of the session may notify too; only this process tree's calls count.
      if (!from_this_process_tree(connection, g_dbus_method_invocation_get_sender(invocation))) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 0u));
        return;
      }
      const gchar* app_name = nullptr;
      const gchar* summary = nullptr;
      const gchar* body = nullptr;
      g_variant_get_child(parameters, 0, "&s", &app_name);
      g_variant_get_child(parameters, 3, "&s", &summary);
      g_variant_get_child(parameters, 4, "&s", &body);
      std::uint32_t id = 0;
      {
        std::scoped_lock lock(mutex_);
        received_.push_back({app_name, summary, body});
        id = static_cast<std::uint32_t>(received_.size());
      }
      changed_.notify_all();
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    } else if (name == "CloseNotification") {
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (name == "GetCapabilities") {
      bool markup = false;
      {
        std::scoped_lock lock(mutex_);
        markup = body_ == Body::Markup;
      }
      const gchar* caps[] = {"body", markup ? "body-markup" : nullptr, nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else if (name == "GetServerInformation") {
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(ssss)", "pelmora-test-daemon", "pelmora", "1.0", "1.2"));
    } else {
      g_dbus_method_invocation_return_dbus_error(
          invocation, "org.freedesktop.DBus.Error.UnknownMethod", "unknown method");
    }
  }

  void serve() {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    GDBusConnection* connection = nullptr;
    if (address != nullptr) {
      // A connection of its own, so that the daemon is a peer apart from the code under test.
      connection = g_dbus_connection_new_for_address_sync(
          address,
          static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                            G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
    }
    if (error != nullptr) g_error_free(error);
    if (connection == nullptr) {
      set_state(State::Failed);
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
      return;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    static const GDBusInterfaceVTable vtable = {&on_call, nullptr, nullptr, {}};
    const guint object =
        g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
    // Queued behind another owner rather than refused: the name is free again once it leaves.
    const guint owner = g_bus_own_name_on_connection(
        connection, bus_name, G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer self) {
          static_cast<NotificationDaemon*>(self)->set_state(State::Owner);
        },
        // Also called while the name is still queued behind another owner: keep waiting then.
        [](GDBusConnection*, const gchar*, gpointer) {}, this, nullptr);
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    bool run = false;
    {
      std::scoped_lock lock(mutex_);
      loop_ = loop;
      run = !stopping_;
    }
    if (run) g_main_loop_run(loop);
    std::vector<GDBusMethodInvocation*> held;
    {
      std::scoped_lock lock(mutex_);
      loop_ = nullptr;
      held.swap(held_);
    }
    for (GDBusMethodInvocation* invocation : held) refuse(invocation);
    set_state(State::Failed);
    g_bus_unown_name(owner);
    g_dbus_connection_unregister_object(connection, object);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    g_object_unref(connection);
    g_dbus_node_info_unref(info);
    g_main_loop_unref(loop);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  State state_ = State::Starting;
  Body body_ = Body::Plain;
  std::optional<std::chrono::milliseconds> pause_ = std::chrono::milliseconds(0);
  std::vector<GDBusMethodInvocation*> held_;  // while the server hangs
  bool stopping_ = false;
  GMainLoop* loop_ = nullptr;
  std::vector<ReceivedNotification> received_;
  std::thread thread_;
};

}  // namespace pelmora_desktop::test_support
