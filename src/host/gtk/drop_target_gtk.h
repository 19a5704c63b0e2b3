#pragma once
// Takes drags of files (those offering "text/uri-list") over a window's web view away from WebKit
// and reports them as the window's drag events; other drags stay the page's. Main thread only.
//
// What GTK 3 and WebKit do, and what is made of it:
// - The page never sees a file drag, so WebKit never loads the data while the pointer hovers and
//   never shows the file. The data is asked for twice: on the first motion (for DragEntered) and
//   on the drop; only the answer to the second is a drop, so hovering never starts anything.
//   Motions before the first answer come are reported as one DragOver right after DragEntered.
// - GTK sends drag-leave right before drag-drop. The leave waits for the main loop's next idle
//   turn and is dropped when the drop comes first, so a drop gives no DragLeft.
// - "text/uri-list" holds percent-encoded URIs; each is read as the file picker's are
//   (base::local_path_from_file_uri), and those that name no local file are left out.
// - Positions are logical pixels in GTK; events carry physical pixels of the window's content.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "src/host/gtk/gobject_ptr.h"
#include "src/host/window.h"

namespace pelmora_desktop::host::gtk {

class WindowGtk;

class DropTargetGtk {
 public:
  // `window` owns the target and outlives it; `view` is its web view.
  DropTargetGtk(WindowGtk& window, WebKitWebView* view);
  ~DropTargetGtk();
  DropTargetGtk(const DropTargetGtk&) = delete;
  DropTargetGtk& operator=(const DropTargetGtk&) = delete;

  // When the view goes: no more events.
  void detach();

  // The local paths of a "text/uri-list" text's file URIs, in order.
  static std::vector<std::filesystem::path> local_paths(GtkSelectionData* data);

 private:
  static gboolean motion(GtkWidget* view, GdkDragContext* drag, gint x, gint y, guint time,
                         gpointer self);
  static gboolean drop(GtkWidget* view, GdkDragContext* drag, gint x, gint y, guint time,
                       gpointer self);
  static void data_received(GtkWidget* view, GdkDragContext* drag, gint x, gint y,
                            GtkSelectionData* data, guint info, guint time, gpointer self);
  static void leave(GtkWidget* view, GdkDragContext* drag, guint time, gpointer self);
  static gboolean deferred_leave(gpointer self);

  bool is_current(GdkDragContext* drag) const { return drag_.get() == drag; }
  enum class Purpose { Hover, Drop };
  void start(GdkDragContext* drag, PhysicalPosition position);
  void request_data(GdkDragContext* drag, Purpose purpose, guint time);
  void enter(std::vector<std::filesystem::path> paths);
  void flush_leave();
  void reset();
  void emit(WindowEventKind kind, std::vector<std::filesystem::path> paths,
            PhysicalPosition position);
  PhysicalPosition physical(gint x, gint y) const;

  WindowGtk& window_;
  WebKitWebView* view_;              // null once detached
  GObjectPtr<GdkDragContext> drag_;  // the file drag over the view, if any
  bool entered_ = false;             // DragEntered was reported for drag_
  bool dropping_ = false;            // drag_ was dropped; its data is on the way
  PhysicalPosition position_{};      // of the first motion
  PhysicalPosition drop_position_{};
  std::optional<PhysicalPosition> unreported_over_;  // a motion before DragEntered
  guint leave_source_ = 0;                           // a leave waiting for the next idle turn
  // Data this target asked for and has not had yet, in the order asked: never WebKit's answers.
  struct Request {
    GObjectPtr<GdkDragContext> drag;
    Purpose purpose;
  };
  std::vector<Request> awaiting_;
};

}  // namespace pelmora_desktop::host::gtk
