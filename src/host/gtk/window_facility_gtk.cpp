/*
 * Answers page commands with JSON values read live from GTK widgets; nothing is cached between
 * calls. Two factories fill tables of commands, and each command passes through about_view, which
 * finds the web view and either rejects the call or resolves it with the reader's result. Commands
 * about the window itself add one step, from the view up to its top-level.
 */
#include "src/host/gtk/window_facility_gtk.h"

#include <gtk/gtk.h>

#include <functional>

#include "src/host/core/command_arguments.h"
#include "src/host/core/table_facility.h"
#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/window_gtk.h"

namespace pelmora_desktop::host::gtk {
namespace {

// The web view a command is about, or none after rejecting the call.
WebKitWebView* target_view(AppGtk& app, Invocation& invocation) {
  // The calling window is the default; a "label" argument replaces it, and the final label also
  // appears in the rejection text.
  std::string label = invocation.window_label;
  const CommandArguments arguments(invocation.arguments);
  // A label sent as null is refused, not read as the page's own window.
  if (arguments.value("label") != nullptr) {
    auto given = arguments.text("label");
    if (!given) {
      reject_argument(invocation, "label", "a window label");
      return nullptr;
    }
    label = std::move(*given);
  }
  auto window = app.window_gtk(label);
  // A missing or destroyed window gives null here, so it ends in the same rejection as an unknown
  // label.
  WebKitWebView* view = window && window->alive() ? window->web_view_gtk().widget() : nullptr;
  // GTK returns the topmost ancestor, or the widget itself when it has no parent, so the type
  // check below is what proves the view sits in a window.
  GtkWidget* top = view != nullptr ? gtk_widget_get_toplevel(GTK_WIDGET(view)) : nullptr;
  if (top == nullptr || !GTK_IS_WINDOW(top)) {
    invocation.responder.reject("window not found: " + label);
    return nullptr;
  }
  return view;
}

// When target_view returns null it has already rejected the call, so the command must not answer
// again.
TableFacility::Command about_view(AppGtk& app,
                                  std::function<nlohmann::ordered_json(WebKitWebView*)> read) {
  return [&app, read = std::move(read)](Invocation& invocation) {
    assert_main_thread();
    if (WebKitWebView* view = target_view(app, invocation)) {
      invocation.responder.resolve(read(view));
    }
  };
}

TableFacility::Command about_window(AppGtk& app,
                                    std::function<nlohmann::ordered_json(GtkWindow*)> read) {
  // The GTK_WINDOW cast relies on target_view having checked this same top-level.
  return about_view(app, [read = std::move(read)](WebKitWebView* view) {
    return read(GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view))));
  });
}

// GTK measures in logical pixels: 800 by 600 at scale factor 2 is reported as 1600 by 1200.
nlohmann::ordered_json physical(GtkWidget* widget, int width, int height) {
  const int scale = gtk_widget_get_scale_factor(widget);
  return {{"width", width * scale}, {"height", height * scale}};
}

nlohmann::ordered_json physical(GtkWindow* window, int width, int height) {
  return physical(GTK_WIDGET(window), width, height);
}

nlohmann::ordered_json view_size(WebKitWebView* view) {
  GtkWidget* widget = GTK_WIDGET(view);
  return physical(widget, gtk_widget_get_allocated_width(widget),
                  gtk_widget_get_allocated_height(widget));
}

}  // namespace

std::shared_ptr<PageFacility> make_window_facility_gtk(AppGtk& app) {
  TableFacility::Commands commands;
  commands["title"] = about_window(app, [](GtkWindow* window) {
    // GTK returns null for a window without a title, and a JSON string cannot be built from null.
    const char* title = gtk_window_get_title(window);
    return nlohmann::ordered_json(title != nullptr ? title : "");
  });
  commands["is_visible"] = about_window(app, [](GtkWindow* window) {
    return nlohmann::ordered_json(gtk_widget_get_visible(GTK_WIDGET(window)) != FALSE);
  });
  // The web view's: the menu bar above it is the window's furniture, as a title bar is.
  commands["inner_size"] = about_view(app, &view_size);
  commands["outer_size"] = about_window(app, [](GtkWindow* window) {
    GdkWindow* frame = gtk_widget_get_window(GTK_WIDGET(window));
    // There is no GdkWindow until the widget is realized, so a window not shown yet reports its
    // plain size, without window manager decorations.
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

std::shared_ptr<PageFacility> make_web_view_facility_gtk(AppGtk& app) {
  TableFacility::Commands commands;
  commands["webview_size"] = about_view(app, &view_size);
  // Where the web view sits in the window: below the menu bar.
  commands["webview_position"] = about_view(app, [](WebKitWebView* view) {
    GtkWidget* widget = GTK_WIDGET(view);
    int x = 0;
    int y = 0;
    // Maps the view's top-left corner into the top-level's coordinates. With a 30-pixel menu bar
    // at scale 2, y is 60. Both values stay 0 if GTK cannot translate, as before the view is
    // realized.
    gtk_widget_translate_coordinates(widget, gtk_widget_get_toplevel(widget), 0, 0, &x, &y);
    const int scale = gtk_widget_get_scale_factor(widget);
    return nlohmann::ordered_json{{"x", x * scale}, {"y", y * scale}};
  });
  return std::make_shared<TableFacility>("webview", std::move(commands));
}

}  // namespace pelmora_desktop::host::gtk
