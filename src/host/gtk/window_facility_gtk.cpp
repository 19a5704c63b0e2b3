#include "src/host/gtk/window_facility_gtk.h"

#include <gtk/gtk.h>

#include <functional>

#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/window_gtk.h"
#include "src/host/table_facility.h"

namespace pelmora_desktop::host::gtk {
namespace {

// The GTK window a command is about, or none after rejecting the call.
GtkWindow* target_window(AppGtk& app, Invocation& invocation) {
  std::string label = invocation.window_label;
  if (invocation.arguments.is_object() && invocation.arguments.contains("label")) {
    const auto& given = invocation.arguments["label"];
    if (!given.is_string()) {
      reject_argument(invocation, "label", "a window label");
      return nullptr;
    }
    label = given.get<std::string>();
  }
  auto window = app.window_gtk(label);
  WebKitWebView* view = window && window->alive() ? window->web_view_gtk().widget() : nullptr;
  GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  if (top == nullptr || !GTK_IS_WINDOW(top)) {
    invocation.responder.reject("window not found: " + label);
    return nullptr;
  }
  return GTK_WINDOW(top);
}

TableFacility::Command about_window(AppGtk& app,
                                    std::function<nlohmann::ordered_json(GtkWindow*)> read) {
  return [&app, read = std::move(read)](Invocation& invocation) {
    assert_main_thread();
    if (GtkWindow* window = target_window(app, invocation)) {
      invocation.responder.resolve(read(window));
    }
  };
}

nlohmann::ordered_json physical(GtkWindow* window, int width, int height) {
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
  return {{"width", width * scale}, {"height", height * scale}};
}

}  // namespace

std::shared_ptr<PageFacility> make_window_facility_gtk(AppGtk& app) {
  TableFacility::Commands commands;
  commands["title"] = about_window(app, [](GtkWindow* window) {
    const char* title = gtk_window_get_title(window);
    return nlohmann::ordered_json(title != nullptr ? title : "");
  });
  commands["is_visible"] = about_window(app, [](GtkWindow* window) {
    return nlohmann::ordered_json(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE);
  });
  commands["inner_size"] = about_window(app, [](GtkWindow* window) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(window));
    GtkWidget* measured = child != nullptr ? child : GTK_WIDGET(window);
    return physical(window, gtk_widget_get_allocated_width(measured),
                    gtk_widget_get_allocated_height(measured));
  });
  commands["outer_size"] = about_window(app, [](GtkWindow* window) {
    GdkWindow* frame = gtk_widget_get_window(GTK_WIDGET(window));
    if (frame == nullptr) {
      int width = 0;
      int height = 0;
      gtk_window_get_size(window, &width, &height);
      return physical(window, width, height);
    }
    GdkRectangle extents{};
    gdk_window_get_frame_extents(frame, &extents);
    return physical(window, extents.width, extents.height);
  });
  commands["scale_factor"] = about_window(app, [](GtkWindow* window) {
    return nlohmann::ordered_json(
        static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(window))));
  });
  return std::make_shared<TableFacility>("window", std::move(commands));
}

}  // namespace pelmora_desktop::host::gtk
