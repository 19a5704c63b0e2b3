/*
 * Turns GTK's drag signals for files into the window's DragEntered, DragOver, DragDropped and
 * DragLeft events. The first motion of a drag makes it the current one and asks for its paths;
 * their arrival in data_received() reports the entry, and later motions report DragOver. A drop
 * asks again, and that answer ends the drag with DragDropped. A leave is put off to an idle
 * callback, which the next motion or drop either cancels or runs early. Event handlers may close
 * the window, so callbacks hold it while they emit and check it before going on.
 */
#include "src/host/gtk/drop_target_gtk.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "src/base/url/file_uri.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/window_gtk.h"

namespace pelmora_desktop::host::gtk {
namespace {

GdkAtom uri_list() {
  return gdk_atom_intern_static_string("text/uri-list");
}

// Looks only at the types on offer, which are known without fetching data, so it can be asked at
// each motion.
bool offers_files(GdkDragContext* drag) {
  for (GList* target = gdk_drag_context_list_targets(drag); target != nullptr;
       target = target->next) {
    // Atoms are interned: equal names give equal atoms, and comparing the values is enough.
    if (GDK_POINTER_TO_ATOM(target->data) == uri_list()) return true;
  }
  return false;
}

}  // namespace

DropTargetGtk::DropTargetGtk(WindowGtk& window, WebKitWebView* view)
    : window_(window), view_(view) {
  assert_main_thread();
  // Connected before WebKit's own handlers, which run after the default ones: a handled motion
  // or drop, and a stopped emission, never reach WebKit.
  g_signal_connect(view, "drag-motion", G_CALLBACK(&DropTargetGtk::motion), this);
  g_signal_connect(view, "drag-drop", G_CALLBACK(&DropTargetGtk::drop), this);
  g_signal_connect(view, "drag-data-received", G_CALLBACK(&DropTargetGtk::data_received), this);
  g_signal_connect(view, "drag-leave", G_CALLBACK(&DropTargetGtk::leave), this);
}

DropTargetGtk::~DropTargetGtk() {
  detach();
}

// May run more than once, as the destructor calls it too. The idle source must go as well, because
// it holds a plain pointer to this object.
void DropTargetGtk::detach() {
  if (view_ != nullptr) {
    g_signal_handlers_disconnect_by_data(view_, this);
    view_ = nullptr;
  }
  if (leave_source_ != 0) g_source_remove(leave_source_);
  leave_source_ = 0;
  reset();
  awaiting_.clear();
}

std::vector<std::filesystem::path> DropTargetGtk::local_paths(GtkSelectionData* data) {
  std::vector<std::filesystem::path> paths;
  gchar** uris = gtk_selection_data_get_uris(data);
  // Null means the selection holds no URI list, which gives an empty result.
  if (uris == nullptr) return paths;
  for (gchar** uri = uris; *uri != nullptr; ++uri) {
    // The picker's reader too: GLib's would take another host's file for the local one.
    if (auto path = base::local_path_from_file_uri(*uri)) paths.push_back(std::move(*path));
  }
  g_strfreev(uris);
  return paths;
}

// Moves the point from the view to its toplevel, then scales it. With the view 40 pixels down and
// a scale of 2, (10, 5) becomes (10, 45) and then (20, 90).
PhysicalPosition DropTargetGtk::physical(gint x, gint y) const {
  GtkWidget* view = GTK_WIDGET(view_);
  int in_window_x = x;
  int in_window_y = y;
  gtk_widget_translate_coordinates(view, gtk_widget_get_toplevel(view), x, y, &in_window_x,
                                   &in_window_y);
  const double scale = gtk_widget_get_scale_factor(view);
  return PhysicalPosition{in_window_x * scale, in_window_y * scale};
}

void DropTargetGtk::emit(WindowEventKind kind, std::vector<std::filesystem::path> paths,
                         PhysicalPosition position) {
  WindowEvent event(kind, std::move(paths), position);
  window_.emit(event);
}

// Forgets the current drag but leaves awaiting_ alone: answers still on the way must be recognised
// when they come, or they would pass on to WebKit.
void DropTargetGtk::reset() {
  drag_ = {};
  entered_ = false;
  dropping_ = false;
  unreported_over_.reset();
}

void DropTargetGtk::start(GdkDragContext* drag, PhysicalPosition position) {
  reset();
  // The reference keeps the context's address from being reused, which is_current() relies on when
  // it compares pointers.
  drag_ = GObjectPtr<GdkDragContext>::retain(drag);
  position_ = position;
}

void DropTargetGtk::request_data(GdkDragContext* drag, Purpose purpose, guint time) {
  // Recorded before GTK is asked, so the answer finds its entry however soon it comes.
  awaiting_.push_back(Request{GObjectPtr<GdkDragContext>::retain(drag), purpose});
  gtk_drag_get_data(GTK_WIDGET(view_), drag, uri_list(), time);
}

// Reports the entry at the first motion's position, then at most one DragOver. With motions at 10,
// 20 and 30 before the paths arrive, DragEntered carries 10 and DragOver 30. The second event is
// skipped if the handler of the first closed the window.
void DropTargetGtk::enter(std::vector<std::filesystem::path> paths) {
  entered_ = true;
  const auto over = std::exchange(unreported_over_, std::nullopt);
  emit(WindowEventKind::DragEntered, std::move(paths), position_);
  if (over && window_.alive()) emit(WindowEventKind::DragOver, {}, *over);
}

// A leave that is still waiting was a real one: the pointer left and something else follows.
void DropTargetGtk::flush_leave() {
  if (leave_source_ == 0) return;
  // The source is removed because its callback is run by hand next; left in place, it would fire a
  // second time.
  g_source_remove(leave_source_);
  deferred_leave(this);
}

gboolean DropTargetGtk::motion(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                               gpointer data) {
  return guarded("drop target drag-motion", [&]() -> gboolean {
    auto* self = static_cast<DropTargetGtk*>(data);
    if (self->view_ == nullptr || !offers_files(drag)) return FALSE;  // the page's own drag
    // The window owns this target, so holding the window also keeps `self` valid while events are
    // handled.
    auto keep = self->window_.shared_from_this();
    // Comes before is_current(), since a flushed leave clears the drag. If the same drag returns,
    // it is then entered afresh.
    self->flush_leave();
    const PhysicalPosition position = self->physical(x, y);
    if (!self->is_current(drag)) {
      // The first motion: entered, once the paths are known.
      self->start(drag, position);
      self->request_data(drag, Purpose::Hover, time);
    } else if (self->entered_) {
      self->emit(WindowEventKind::DragOver, {}, position);
    } else {
      // Overwrites any earlier one: only the latest position matters once the entry is reported.
      self->unreported_over_ = position;
    }
    // Tells the source that a copy would be accepted. The view is checked again because a handler
    // may have detached the target.
    if (self->view_ != nullptr) gdk_drag_status(drag, GDK_ACTION_COPY, time);
    return TRUE;
  });
}

gboolean DropTargetGtk::drop(GtkWidget*, GdkDragContext* drag, gint x, gint y, guint time,
                             gpointer data) {
  return guarded("drop target drag-drop", [&]() -> gboolean {
    auto* self = static_cast<DropTargetGtk*>(data);
    if (self->view_ == nullptr || !offers_files(drag)) return FALSE;
    // The leave GTK sent just before belongs to this drop.
    if (self->leave_source_ != 0 && self->is_current(drag)) {
      // Cancelled without running: otherwise flush_leave() below would report DragLeft and forget
      // the drag being dropped.
      g_source_remove(self->leave_source_);
      self->leave_source_ = 0;
    }
    auto keep = self->window_.shared_from_this();
    // A leave still waiting here belongs to another drag and is reported before this drop.
    self->flush_leave();
    const PhysicalPosition position = self->physical(x, y);
    if (!self->is_current(drag)) self->start(drag, position);
    // From here leave() schedules nothing for this drag, so its state lasts until the data
    // arrives.
    self->dropping_ = true;
    self->request_data(drag, Purpose::Drop, time);
    self->drop_position_ = position;
    return TRUE;
  });
}

void DropTargetGtk::data_received(GtkWidget* view, GdkDragContext* drag, gint, gint,
                                  GtkSelectionData* selection, guint, guint time, gpointer data) {
  guarded("drop target drag-data-received", [&] {
    auto* self = static_cast<DropTargetGtk*>(data);
    // Answers come in the order asked.
    auto asked = std::find_if(self->awaiting_.begin(), self->awaiting_.end(),
                              [drag](const auto& held) { return held.drag.get() == drag; });
    if (asked == self->awaiting_.end()) return;  // WebKit's own request
    const Purpose purpose = asked->purpose;
    self->awaiting_.erase(asked);
    // Stopped even if the drag is over by now, so WebKit gets no data it did not ask for.
    g_signal_stop_emission_by_name(view, "drag-data-received");
    if (!self->is_current(drag)) return;  // the drag left before its paths came

    auto keep = self->window_.shared_from_this();
    auto paths = local_paths(selection);
    if (purpose == Purpose::Hover) {
      if (!self->entered_) self->enter(std::move(paths));
      return;
    }
    // Success, but without deletion: the files were offered as a copy and stay with the source.
    gtk_drag_finish(drag, TRUE, FALSE, time);
    // Keeps the order of events when the drop's answer is the first to report anything:
    // DragEntered, then DragDropped. The paths are copied because both events carry them.
    if (!self->entered_) self->enter(paths);
    const PhysicalPosition position = self->drop_position_;
    // Cleared before DragDropped goes out, so its handler runs with no drag in progress.
    self->reset();
    if (self->window_.alive()) self->emit(WindowEventKind::DragDropped, std::move(paths), position);
  });
}

void DropTargetGtk::leave(GtkWidget* view, GdkDragContext* drag, guint, gpointer data) {
  guarded("drop target drag-leave", [&] {
    auto* self = static_cast<DropTargetGtk*>(data);
    // Leaves of drags not taken here go on to WebKit.
    if (!self->is_current(drag)) return;
    g_signal_stop_emission_by_name(view, "drag-leave");
    if (self->dropping_ || self->leave_source_ != 0) return;
    self->leave_source_ = g_idle_add(&DropTargetGtk::deferred_leave, self);
  });
}

gboolean DropTargetGtk::deferred_leave(gpointer data) {
  return guarded("drop target leave", [&]() -> gboolean {
    auto* self = static_cast<DropTargetGtk*>(data);
    // The id is spent once this runs. Clearing it first keeps a detach() made by the event's
    // handler from removing it again.
    self->leave_source_ = 0;
    // Read before reset() clears it.
    const bool entered = self->entered_;
    self->reset();
    // A drag that left before its paths came was never reported as entered.
    if (entered) {
      auto keep = self->window_.shared_from_this();
      self->emit(WindowEventKind::DragLeft, {}, {});
    }
    return G_SOURCE_REMOVE;
  });
}

}  // namespace pelmora_desktop::host::gtk
