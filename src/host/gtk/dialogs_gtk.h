#pragma once
// The dialog facility on GTK: a GtkFileChooserNative (the desktop's portal picker where there is
// one, GTK's own otherwise) and GtkMessageDialog. Requests come from any thread and are carried to
// the main thread, where each dialog is shown without a nested loop (never gtk_dialog_run: a
// nested loop would run tray, drop and menu handlers inside a handler). Its "response" closes it
// and starts the completion on a new thread, so a completion that blocks holds up nothing.

#include "src/host/dialogs.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;

class DialogsGtk final : public Dialogs {
 public:
  // `app` must outlive the facility.
  explicit DialogsGtk(AppGtk& app) : app_(app) {}

  // Confirmed by GTK_RESPONSE_ACCEPT, OK or YES; the entries are file URIs in the picker's order.
  void pick_files(FilePickerRequest request, FilePickerCompletion completion) override;
  // Confirmed by GTK_RESPONSE_OK or YES only; Cancel, the close button and a dialog destroyed
  // unanswered give false.
  void show_message(MessageDialogRequest request, MessageDialogCompletion completion) override;

 private:
  AppGtk& app_;
};

}  // namespace pelmora_desktop::host::gtk
