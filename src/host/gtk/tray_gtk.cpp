#include "src/host/gtk/tray_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "src/base/log/log.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/gobject_ptr.h"
#include "src/host/gtk/main_thread.h"

namespace pelmora_desktop::host::gtk {
namespace {

constexpr const char* item_path = "/StatusNotifierItem";
constexpr const char* menu_path = "/MenuBar";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";
constexpr const char* item_interface = "org.kde.StatusNotifierItem";

// A watcher may own its name before it can take items (it answers UnknownObject then): a refused
// registration is tried again after a pause that grows up to the longest.
constexpr std::chrono::milliseconds first_retry_pause{250};
constexpr std::chrono::milliseconds longest_retry_pause{8000};

constexpr const char* item_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Activate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="SecondaryActivate">
      <arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/>
    </method>
    <method name="Scroll">
      <arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/>
    </method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

HostError build_failed(std::string message) {
  return HostError{HostError::Code::BuildFailed, std::move(message)};
}

std::string take_message(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return message;
}

struct Rgba {
  std::uint8_t red = 0;
  std::uint8_t green = 0;
  std::uint8_t blue = 0;
  std::uint8_t alpha = 255;
  bool operator==(const Rgba&) const = default;
};

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// The text colour of a plain window in the current theme: a panel that follows the theme draws its
// own text in it, so a monochrome icon in it stays visible on a dark panel and on a light one.
Rgba theme_foreground() {
  GtkWidgetPath* path = gtk_widget_path_new();
  gtk_widget_path_append_type(path, GTK_TYPE_WINDOW);
  gtk_widget_path_iter_add_class(path, -1, GTK_STYLE_CLASS_BACKGROUND);
  auto style = GObjectPtr<GtkStyleContext>::adopt(gtk_style_context_new());
  gtk_style_context_set_path(style.get(), path);
  gtk_widget_path_unref(path);
  gtk_style_context_set_screen(style.get(), gdk_screen_get_default());
  GdkRGBA color{};
  gtk_style_context_get_color(style.get(), GTK_STATE_FLAG_NORMAL, &color);
  return Rgba{channel(color.red), channel(color.green), channel(color.blue), channel(color.alpha)};
}

// StatusNotifierItem pixmaps are ARGB32 in network byte order: A, R, G, B per pixel. A template
// image keeps only its shape: every pixel takes `tint`, at the pixel's own opacity.
GVariant* pixmaps_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                     std::uint32_t height, std::optional<Rgba> tint) {
  std::vector<std::uint8_t> argb(rgba.size());
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (tint) {
      argb[i] = static_cast<std::uint8_t>((rgba[i + 3] * tint->alpha + 127) / 255);
      argb[i + 1] = tint->red;
      argb[i + 2] = tint->green;
      argb[i + 3] = tint->blue;
    } else {
      argb[i] = rgba[i + 3];
      argb[i + 1] = rgba[i];
      argb[i + 2] = rgba[i + 1];
      argb[i + 3] = rgba[i + 2];
    }
  }
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  g_variant_builder_add(
      &builder, "(ii@ay)", static_cast<gint32>(width), static_cast<gint32>(height),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), sizeof(guint8)));
  return g_variant_ref_sink(g_variant_builder_end(&builder));
}

GVariant* no_pixmaps() {
  return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// dbusmenu reads "_" as a mnemonic mark, as GTK does with mnemonics on: doubled, it stays text.
std::string mnemonic_text(std::string_view label) {
  std::string out;
  for (char c : label) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

struct Activation {
  TrayGtk::Exported* exported;
  std::string id;
};

}  // namespace

// What create() builds; the D-Bus and GTK callbacks reach it through their user data.
struct TrayGtk::Exported {
  TrayGtk* tray = nullptr;
  TrayIconEventHandler icon_handler;
  bool menu_on_left_click = false;
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool template_image = false;
  // The colour a template image is shown in now.
  std::optional<Rgba> tint;
  GtkSettings* theme = nullptr;
  std::vector<gulong> theme_signals;
  GObjectPtr<GDBusConnection> connection;
  GObjectPtr<GtkWidget> menu;
  GObjectPtr<DbusmenuMenuitem> menu_root;
  GObjectPtr<DbusmenuServer> menu_server;
  GVariant* pixmaps = nullptr;
  GDBusNodeInfo* node = nullptr;
  guint registration = 0;
  guint watch = 0;
  // The unique name of the watcher that owns the watcher's name now.
  std::string watcher_owner;
  // The registration call in flight, or the pause before the next one; both end when the watcher
  // goes or the tray ends.
  GObjectPtr<GCancellable> registering;
  guint retry = 0;
  std::chrono::milliseconds retry_pause = first_retry_pause;
  int refusals = 0;

  ~Exported() {
    stop_registering();
    for (gulong signal : theme_signals) g_signal_handler_disconnect(theme, signal);
    if (watch != 0) g_bus_unwatch_name(watch);
    if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
    if (menu) gtk_widget_destroy(menu.get());
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    if (node != nullptr) g_dbus_node_info_unref(node);
  }

  void stop_registering() {
    if (registering) g_cancellable_cancel(registering.get());
    registering = {};
    if (retry != 0) g_source_remove(retry);
    retry = 0;
  }

  void register_with_watcher() {
    registering = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    // Registered by object path: the watcher takes our unique name from the call.
    g_dbus_connection_call(connection.get(), watcher_owner.c_str(), watcher_path, watcher_name,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", item_path), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, registering.get(),
                           &Exported::registration_answered, this);
  }

  static gboolean retry_due(gpointer data) {
    return guarded("tray registration retry", [&] {
      auto* self = static_cast<Exported*>(data);
      self->retry = 0;
      self->register_with_watcher();
      return G_SOURCE_REMOVE;
    });
  }

  // Builds the pixmaps anew when a template image's colour changes, and tells the desktop.
  void show_icon() {
    std::optional<Rgba> next;
    if (template_image) next = theme_foreground();
    if (pixmaps != nullptr && next == tint) return;
    tint = next;
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    pixmaps = pixmaps_of(rgba, width, height, tint);
    if (registration != 0) {
      g_dbus_connection_emit_signal(connection.get(), nullptr, item_path, item_interface, "NewIcon",
                                    nullptr, nullptr);
    }
  }

  static void theme_changed(GtkSettings*, GParamSpec*, gpointer data) {
    guarded("tray theme change", [&] { static_cast<Exported*>(data)->show_icon(); });
  }

  std::expected<void, HostError> add_entries(GtkWidget* shell,
                                             const std::vector<MenuEntry>& entries) {
    for (const auto& entry : entries) {
      auto widget = std::visit(
          [this](const auto& value) -> std::expected<GtkWidget*, HostError> {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, std::shared_ptr<const MenuItem>>) {
              if (!value || value->id.empty()) {
                return std::unexpected(build_failed("a tray menu item has no identifier"));
              }
              GtkWidget* item =
                  gtk_menu_item_new_with_mnemonic(mnemonic_text(value->label).c_str());
              gtk_widget_set_sensitive(item, value->enabled);
              g_signal_connect_data(
                  item, "activate", G_CALLBACK(&Exported::item_activated),
                  new Activation{this, value->id},
                  [](gpointer data, GClosure*) { delete static_cast<Activation*>(data); },
                  GConnectFlags{});
              return item;
            } else if constexpr (std::is_same_v<T, PredefinedMenuItem>) {
              if (value != PredefinedMenuItem::Separator) {
                return std::unexpected(
                    build_failed("a tray menu holds no predefined item but separators"));
              }
              return gtk_separator_menu_item_new();
            } else {
              if (!value) return std::unexpected(build_failed("a tray submenu is missing"));
              GtkWidget* item =
                  gtk_menu_item_new_with_mnemonic(mnemonic_text(value->title).c_str());
              gtk_widget_set_sensitive(item, value->enabled);
              GtkWidget* submenu = gtk_menu_new();
              gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), submenu);
              if (auto added = add_entries(submenu, value->entries); !added) {
                g_object_ref_sink(item);
                gtk_widget_destroy(item);
                g_object_unref(item);
                return std::unexpected(added.error());
              }
              return item;
            }
          },
          entry);
      if (!widget) return std::unexpected(widget.error());
      // The dbusmenu parser leaves hidden items out.
      gtk_widget_show(*widget);
      gtk_menu_shell_append(GTK_MENU_SHELL(shell), *widget);
    }
    return {};
  }

  // A menu item was chosen, in the menu shown by the desktop (dbusmenu "clicked", which the
  // parser turns into the GTK item's activation) or in our own popup.
  static void item_activated(GtkMenuItem*, gpointer data) {
    guarded("tray menu item activate", [&] {
      auto* activation = static_cast<Activation*>(data);
      TrayGtk& tray = *activation->exported->tray;
      tray.menu_events_.dispatch(tray.app_, MenuEvent{activation->id});
    });
  }

  void pop_up_menu(int x, int y) {
    // The desktop gives the place in screen coordinates; without a window of ours the root
    // window anchors it.
    GdkRectangle place{x, y, 1, 1};
    gtk_menu_popup_at_rect(GTK_MENU(menu.get()), gdk_get_default_root_window(), &place,
                           GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  }

  void deliver(TrayIconEvent event) {
    if (icon_handler) icon_handler(tray->app_, event);
  }

  static void method_called(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                            const gchar* method, GVariant* parameters,
                            GDBusMethodInvocation* invocation, gpointer data) {
    guarded("tray D-Bus method call", [&] {
      auto* self = static_cast<Exported*>(data);
      const std::string_view name = method;
      gint32 x = 0;
      gint32 y = 0;
      if (name != "Scroll") g_variant_get(parameters, "(ii)", &x, &y);
      // Answered first: the desktop never waits for the program's handler.
      g_dbus_method_invocation_return_value(invocation, nullptr);
      if (name == "Activate") {
        // Activate is the desktop's plain left click.
        if (self->menu_on_left_click) {
          self->pop_up_menu(x, y);
        } else {
          self->deliver({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Left,
                         TrayIconEvent::ButtonState::Up});
        }
      } else if (name == "SecondaryActivate") {
        self->deliver({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Middle,
                       TrayIconEvent::ButtonState::Up});
      } else if (name == "ContextMenu") {
        self->pop_up_menu(x, y);
        self->deliver({TrayIconEvent::Kind::Click, TrayIconEvent::Button::Right,
                       TrayIconEvent::ButtonState::Up});
      }
      // Scroll has no meaning here.
    });
  }

  static GVariant* property_read(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* property, GError**, gpointer data) {
    return guarded("tray D-Bus property read", [&]() -> GVariant* {
      auto* self = static_cast<Exported*>(data);
      const std::string_view name = property;
      if (name == "Category") return g_variant_new_string("ApplicationStatus");
      if (name == "Id") return g_variant_new_string(self->tray->item_id_.c_str());
      if (name == "Status") return g_variant_new_string("Active");
      if (name == "WindowId") return g_variant_new_int32(0);
      if (name == "IconPixmap") return g_variant_ref(self->pixmaps);
      if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
      // No tooltip.
      if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), "", "");
      if (name == "ItemIsMenu") return g_variant_new_boolean(self->menu_on_left_click);
      if (name == "Menu") return g_variant_new_object_path(menu_path);
      // Title (there is none) and the icon names.
      return g_variant_new_string("");
    });
  }

  static void watcher_appeared(GDBusConnection*, const gchar*, const gchar* owner, gpointer data) {
    guarded("tray watcher appeared", [&] {
      auto* self = static_cast<Exported*>(data);
      self->stop_registering();
      self->watcher_owner = owner;
      self->retry_pause = first_retry_pause;
      self->refusals = 0;
      self->register_with_watcher();
    });
  }

  static void registration_answered(GObject* source, GAsyncResult* result, gpointer data) {
    guarded("tray registration answer", [&] {
      GError* error = nullptr;
      GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
      if (reply != nullptr) g_variant_unref(reply);
      // A cancelled call belongs to a watcher that is gone, or to a tray that is destroyed.
      if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
      }
      auto* self = static_cast<Exported*>(data);
      self->registering = {};
      auto log = log::logger("pelmora_desktop::host");
      if (error != nullptr) {
        // Said once per watcher: the retries of a watcher that keeps refusing would fill the log.
        const std::string message = take_message(error);
        if (self->refusals++ == 0) log->warn("the tray watcher refused the icon: {}", message);
        self->retry = g_timeout_add(static_cast<guint>(self->retry_pause.count()),
                                    &Exported::retry_due, self);
        self->retry_pause = std::min(self->retry_pause * 2, longest_retry_pause);
        return;
      }
      if (self->refusals > 0) {
        log->info("the tray watcher took the icon after {} refusal(s)", self->refusals);
      }
      self->tray->registered_ = true;
    });
  }

  static void watcher_vanished(GDBusConnection*, const gchar*, gpointer data) {
    guarded("tray watcher vanished", [&] {
      auto* self = static_cast<Exported*>(data);
      self->stop_registering();
      self->watcher_owner.clear();
      self->tray->registered_ = false;
    });
  }
};

TrayGtk::TrayGtk(App& app, MenuEventHandlers& menu_events, std::string item_id)
    : app_(app), menu_events_(menu_events), item_id_(std::move(item_id)) {}

TrayGtk::~TrayGtk() = default;

std::expected<void, HostError> TrayGtk::create(TrayIconSettings settings) {
  assert_main_thread();
  if (exported_) {
    return std::unexpected(
        HostError{HostError::Code::OperationFailed, "the tray icon has been created already"});
  }
  if (settings.width == 0 || settings.height == 0 ||
      settings.rgba.size() != std::size_t{settings.width} * settings.height * 4) {
    return std::unexpected(build_failed("the tray icon is not width x height RGBA pixels"));
  }
  auto exported = std::make_unique<Exported>();
  exported->tray = this;
  exported->menu_on_left_click = settings.menu_on_left_click;
  exported->rgba = std::move(settings.rgba);
  exported->width = settings.width;
  exported->height = settings.height;
  // A StatusNotifierItem has no template flag: the host recolours a template image itself, to
  // the theme's text colour, and again whenever the theme changes.
  exported->template_image = settings.template_image;
  exported->theme = gtk_settings_get_default();
  if (exported->template_image && exported->theme != nullptr) {
    for (const char* signal :
         {"notify::gtk-theme-name", "notify::gtk-application-prefer-dark-theme"}) {
      exported->theme_signals.push_back(g_signal_connect(
          exported->theme, signal, G_CALLBACK(&Exported::theme_changed), exported.get()));
    }
  }
  exported->show_icon();

  exported->menu = GObjectPtr<GtkWidget>::adopt(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
  if (auto added = exported->add_entries(exported->menu.get(), settings.menu); !added) {
    return std::unexpected(added.error());
  }
  exported->menu_root =
      GObjectPtr<DbusmenuMenuitem>::adopt(dbusmenu_gtk_parse_menu_structure(exported->menu.get()));
  if (!exported->menu_root) {
    return std::unexpected(build_failed("the tray menu could not be prepared for the desktop"));
  }

  GError* error = nullptr;
  // Synchronous: start-up must know whether the icon can be offered at all. The connection is
  // the process's shared one, which the menu server below uses too.
  exported->connection =
      GObjectPtr<GDBusConnection>::adopt(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!exported->connection) {
    return std::unexpected(
        build_failed("the tray icon cannot reach the session bus: " + take_message(error)));
  }
  exported->node = g_dbus_node_info_new_for_xml(item_xml, &error);
  if (exported->node == nullptr) {
    return std::unexpected(build_failed("the tray item interface: " + take_message(error)));
  }
  static const GDBusInterfaceVTable vtable = {
      &Exported::method_called, &Exported::property_read, nullptr, {}};
  exported->registration = g_dbus_connection_register_object(exported->connection.get(), item_path,
                                                             exported->node->interfaces[0], &vtable,
                                                             exported.get(), nullptr, &error);
  if (exported->registration == 0) {
    return std::unexpected(build_failed("the tray icon cannot be exported on the session bus: " +
                                        take_message(error)));
  }
  exported->menu_server = GObjectPtr<DbusmenuServer>::adopt(dbusmenu_server_new(menu_path));
  dbusmenu_server_set_root(exported->menu_server.get(), exported->menu_root.get());

  exported->icon_handler = std::move(settings.icon_event_handler);
  if (settings.menu_event_handler) menu_events_.add(std::move(settings.menu_event_handler));
  // Called at once when the watcher runs now, and again whenever its name changes owner.
  exported->watch = g_bus_watch_name_on_connection(
      exported->connection.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
      &Exported::watcher_appeared, &Exported::watcher_vanished, exported.get(), nullptr);
  exported_ = std::move(exported);
  return {};
}

}  // namespace pelmora_desktop::host::gtk
