#include "src/host/gtk/tray_gtk.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/server.h>
#include <libdbusmenu-gtk/parser.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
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
    <property name="IconThemePath" type="s" access="read"/>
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

constexpr Rgba black{0, 0, 0, 255};
constexpr Rgba white{255, 255, 255, 255};

std::uint8_t channel(double value) {
  return static_cast<std::uint8_t>(std::lround(std::clamp(value, 0.0, 1.0) * 255.0));
}

// The text colour of a plain window in the current theme: a panel that follows the theme draws its
// own text in it.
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

// Relative luminance and contrast ratio (1 to 21) of sRGB colours, as accessibility guidelines
// measure them.
double luminance(const Rgba& colour) {
  auto linear = [](std::uint8_t value) {
    const double s = value / 255.0;
    return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
  };
  return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

double contrast(const Rgba& a, const Rgba& b) {
  const double la = luminance(a);
  const double lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// A template image is shown as a glyph in the theme's text colour over an edge around it in black
// or white, whichever stands out more from the glyph. A tray's panel need not follow the theme (a
// dark panel under a light theme is common), so the glyph alone may vanish on it; but when glyph
// and edge are 9:1 apart, any panel within 3:1 of the one is 3:1 or more from the other. A text
// colour short of that is moved towards the far end until it is.
struct TemplateColours {
  Rgba glyph;
  Rgba edge;
  bool operator==(const TemplateColours&) const = default;
};

constexpr double glyph_edge_contrast = 9.0;

TemplateColours template_colours(Rgba text) {
  // Opaque: a see-through glyph would take on the colour of whatever is under it.
  text.alpha = 255;
  const Rgba edge = contrast(text, white) >= contrast(text, black) ? white : black;
  const Rgba far = edge == white ? black : white;
  auto towards_far = [&](double share) {
    auto mix = [share](std::uint8_t from, std::uint8_t to) {
      return channel((from + (to - from) * share) / 255.0);
    };
    return Rgba{mix(text.red, far.red), mix(text.green, far.green), mix(text.blue, far.blue), 255};
  };
  if (contrast(text, edge) >= glyph_edge_contrast) return {text, edge};
  double low = 0;
  double high = 1;
  for (int step = 0; step < 16; ++step) {
    const double middle = (low + high) / 2;
    (contrast(towards_far(middle), edge) >= glyph_edge_contrast ? high : low) = middle;
  }
  return {towards_far(high), edge};
}

// How far the edge reaches out of the glyph: enough to stay about a pixel wide where a tray
// scales the image down to its panel's height.
int edge_radius(std::uint32_t width, std::uint32_t height) {
  return std::max(1, static_cast<int>(std::lround(std::min(width, height) / 24.0)));
}

// The shape grown by `radius`: each pixel takes the highest opacity within that distance.
std::vector<std::uint8_t> grown_alpha(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                                      std::uint32_t height, int radius) {
  const int w = static_cast<int>(width);
  const int h = static_cast<int>(height);
  std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      std::uint8_t highest = 0;
      for (int dy = -radius; dy <= radius; ++dy) {
        for (int dx = -radius; dx <= radius; ++dx) {
          const int sx = x + dx;
          const int sy = y + dy;
          if (dx * dx + dy * dy > radius * radius || sx < 0 || sy < 0 || sx >= w || sy >= h) {
            continue;
          }
          highest = std::max(highest, rgba[(static_cast<std::size_t>(sy) * w + sx) * 4 + 3]);
        }
      }
      out[static_cast<std::size_t>(y) * w + x] = highest;
    }
  }
  return out;
}

// StatusNotifierItem pixmaps are ARGB32 in network byte order: A, R, G, B per pixel. A template
// image keeps only its shape: the glyph over its edge, in `colours`.
GVariant* pixmaps_of(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                     std::uint32_t height, std::optional<TemplateColours> colours) {
  std::vector<std::uint8_t> argb(rgba.size());
  std::vector<std::uint8_t> edge;
  if (colours) edge = grown_alpha(rgba, width, height, edge_radius(width, height));
  for (std::size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (colours) {
      // The glyph over the edge ("over" of straight, not premultiplied, colours).
      const double glyph = rgba[i + 3] / 255.0;
      const double under = edge[i / 4] / 255.0 * (1 - glyph);
      const double alpha = glyph + under;
      auto mixed = [&](std::uint8_t g, std::uint8_t e) {
        return alpha > 0 ? channel((g * glyph + e * under) / alpha / 255.0) : std::uint8_t{0};
      };
      argb[i] = channel(alpha);
      argb[i + 1] = mixed(colours->glyph.red, colours->edge.red);
      argb[i + 2] = mixed(colours->glyph.green, colours->edge.green);
      argb[i + 3] = mixed(colours->glyph.blue, colours->edge.blue);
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

// A template image as a symbolic icon, for trays that load icons by name and draw symbolic ones in
// their own panel's text colour: the shape (its pixels at half opacity or more) as one path of
// rectangles. Such a tray fills every shape of the file in its colour but keeps strokes, so the
// edge is a stroke: a tray that draws the file as it is shows a black glyph on a white edge.
std::string symbolic_svg(const std::vector<std::uint8_t>& rgba, std::uint32_t width,
                         std::uint32_t height) {
  std::string path;
  auto add = [&](std::uint32_t x0, std::uint32_t x1, std::uint32_t y0, std::uint32_t y1) {
    path += fmt::format("M{} {}h{}v{}h-{}z", x0, y0, x1 - x0, y1 - y0, x1 - x0);
  };
  // Runs of the rows above that go on unchanged, by their start and end, with their first row.
  std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> open;
  for (std::uint32_t y = 0; y <= height; ++y) {
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::uint32_t> next;
    for (std::uint32_t x = 0; y < height && x < width;) {
      auto ink = [&](std::uint32_t at) {
        return rgba[(static_cast<std::size_t>(y) * width + at) * 4 + 3] >= 128;
      };
      if (!ink(x)) {
        ++x;
        continue;
      }
      std::uint32_t end = x;
      while (end < width && ink(end)) ++end;
      const auto run = std::pair{x, end};
      const auto found = open.find(run);
      next[run] = found != open.end() ? found->second : y;
      if (found != open.end()) open.erase(found);
      x = end;
    }
    for (const auto& [run, top] : open) add(run.first, run.second, top, y);
    open = std::move(next);
  }
  const int stroke = 2 * edge_radius(width, height);
  return fmt::format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"{0}\" height=\"{1}\" "
      "viewBox=\"0 0 {0} {1}\">\n"
      "<path d=\"{2}\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"{3}\" "
      "stroke-linejoin=\"round\"/>\n"
      "<path d=\"{2}\" fill=\"#000000\"/>\n"
      "</svg>\n",
      width, height, path, stroke);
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

// The symbolic icon's file, written off the main thread: `folder` is the item's icon theme path.
struct IconFile {
  std::string folder;
  std::string name;
  std::string content;

  std::string path() const { return folder + "/hicolor/scalable/apps/" + name + ".svg"; }
};

// Blocks on the file system: runs on a GIO worker thread. The file is replaced whole (written
// aside, then renamed), so a tray never reads half of it.
void write_icon_file(GTask* task, gpointer, gpointer data, GCancellable*) {
  guarded("tray icon file write", [&] {
    const auto& file = *static_cast<const IconFile*>(data);
    const std::string path = file.path();
    g_autofree gchar* folder = g_path_get_dirname(path.c_str());
    GError* error = nullptr;
    if (g_mkdir_with_parents(folder, 0700) != 0) {
      const int code = errno;
      g_task_return_new_error(task, G_IO_ERROR, g_io_error_from_errno(code), "%s: %s", folder,
                              g_strerror(code));
      return;
    }
    if (!g_file_set_contents(path.c_str(), file.content.data(),
                             static_cast<gssize>(file.content.size()), &error)) {
      g_task_return_error(task, error);
      return;
    }
    g_task_return_boolean(task, TRUE);
  });
}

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
  // The colours a template image is shown in now.
  std::optional<TemplateColours> colours;
  // A template image's symbolic icon, once its file is written: its name and icon theme path.
  std::string icon_name;
  std::string icon_theme_path;
  GObjectPtr<GCancellable> writing_icon;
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
    if (writing_icon) g_cancellable_cancel(writing_icon.get());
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

  // Builds the pixmaps anew when a template image's colours change, and tells the desktop.
  void show_icon() {
    std::optional<TemplateColours> next;
    if (template_image) next = template_colours(theme_foreground());
    if (pixmaps != nullptr && next == colours) return;
    colours = next;
    if (pixmaps != nullptr) g_variant_unref(pixmaps);
    pixmaps = pixmaps_of(rgba, width, height, colours);
    if (registration != 0) {
      g_dbus_connection_emit_signal(connection.get(), nullptr, item_path, item_interface, "NewIcon",
                                    nullptr, nullptr);
    }
  }

  // Called at once when the watcher runs now, and again whenever its name changes owner.
  void watch_for_watcher() {
    watch = g_bus_watch_name_on_connection(
        connection.get(), watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE, &Exported::watcher_appeared,
        &Exported::watcher_vanished, this, nullptr);
  }

  // A template image is also offered by name, as a symbolic icon in a folder of our own, before
  // the item is: a tray reads the name and the folder once, when it takes the item. Without the
  // file the item goes without a name; the pixmap stands on its own.
  void offer_symbolic_icon(const std::string& item_id) {
    // GLib falls back to the cache folder without a runtime one.
    const std::string base = g_get_user_runtime_dir();
    // A tray resolves a relative path from its own folder, never ours.
    if (!g_path_is_absolute(base.c_str())) {
      watch_for_watcher();
      return;
    }
    auto file = std::make_unique<IconFile>(IconFile{
        .folder = base + "/" + item_id + "/tray-icons",
        .name = item_id + "-tray-symbolic",
        .content = symbolic_svg(rgba, width, height),
    });
    writing_icon = GObjectPtr<GCancellable>::adopt(g_cancellable_new());
    GTask* task = g_task_new(nullptr, writing_icon.get(), &Exported::icon_written, this);
    g_task_set_task_data(task, file.release(),
                         [](gpointer data) { delete static_cast<IconFile*>(data); });
    g_task_run_in_thread(task, &write_icon_file);
    g_object_unref(task);
  }

  static void icon_written(GObject*, GAsyncResult* result, gpointer data) {
    guarded("tray icon file written", [&] {
      GError* error = nullptr;
      const bool written = g_task_propagate_boolean(G_TASK(result), &error) != FALSE;
      // Cancelled: the tray is gone, and `data` with it.
      if (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        g_error_free(error);
        return;
      }
      auto* self = static_cast<Exported*>(data);
      self->writing_icon = {};
      const auto& file = *static_cast<const IconFile*>(g_task_get_task_data(G_TASK(result)));
      if (written) {
        self->icon_name = file.name;
        self->icon_theme_path = file.folder;
      } else {
        log::logger("pelmora_desktop::host")
            ->warn("the tray icon is offered without its symbolic icon: {}", take_message(error));
      }
      self->watch_for_watcher();
    });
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
      if (name == "IconName") return g_variant_new_string(self->icon_name.c_str());
      if (name == "IconThemePath") return g_variant_new_string(self->icon_theme_path.c_str());
      if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return no_pixmaps();
      // No tooltip.
      if (name == "ToolTip") return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), "", "");
      if (name == "ItemIsMenu") return g_variant_new_boolean(self->menu_on_left_click);
      if (name == "Menu") return g_variant_new_object_path(menu_path);
      // Title (there is none) and the other icon names.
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
  // the theme's text colour on an edge that stands out where that colour does not, and again
  // whenever the theme changes; and it offers the image as a symbolic icon too.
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
  if (exported->template_image) {
    exported->offer_symbolic_icon(item_id_);
  } else {
    exported->watch_for_watcher();
  }
  exported_ = std::move(exported);
  return {};
}

}  // namespace pelmora_desktop::host::gtk
