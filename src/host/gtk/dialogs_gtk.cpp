/*
 * Shows file pickers and message boxes on the main thread and hands each answer to the caller's
 * completion on a separate thread. A request is posted to the main loop, which builds the dialog,
 * attaches a Pending holding the completion, connects the response handler and shows it. The
 * handler reads the result, answers the Pending and closes the dialog. Because the dialog owns the
 * Pending, freeing it also settles a request that got no response.
 */
#include "src/host/gtk/dialogs_gtk.h"

#include <gtk/gtk.h>

#include <system_error>
#include <thread>
#include <utility>

#include "src/base/failure/failure.h"
#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/window_gtk.h"

namespace pelmora_desktop::host::gtk {
namespace {

// The dialog's own thread: it runs the completion and ends.
template <class Completion, class Answer>
void complete_on_own_thread(Completion completion, Answer answer) {
  // An empty completion means nobody waits for the answer, so no thread is started.
  if (!completion) return;
  try {
    // Completion and answer are moved into the thread, which is detached: it depends on neither
    // the dialog nor the Pending, both of which may be gone before it runs.
    std::thread([completion = std::move(completion), answer = std::move(answer)]() mutable {
      completion(std::move(answer));
    }).detach();
  } catch (const std::system_error& error) {
    base::fail(std::string("a dialog thread could not be started: ") + error.what());
  }
}

// A completion waiting for its dialog's answer. Freed with the dialog: one destroyed without an
// answer completes as not confirmed.
template <class Completion, class Answer>
struct Pending {
  Completion completion;
  // Sent when no response came: nullopt for a picker, false for a message.
  Answer unanswered;
  bool answered = false;

  void answer(Answer value) {
    // The first answer wins. After a normal response the destructor calls this again, and the flag
    // stops a second completion.
    if (answered) return;
    answered = true;
    complete_on_own_thread(std::move(completion), std::move(value));
  }
  ~Pending() { answer(std::move(unanswered)); }
};

using PendingPicker = Pending<FilePickerCompletion, std::optional<std::vector<std::string>>>;
using PendingMessage = Pending<MessageDialogCompletion, bool>;

constexpr const char* pending_key = "pelmora-dialog-completion";

// Hands ownership of `pending` to the dialog. The handlers get it back as an untyped pointer, so
// each must cast to the very type stored here.
template <class P>
void keep_with(GObject* dialog, P* pending) {
  g_object_set_data_full(dialog, pending_key, pending,
                         [](gpointer p) { delete static_cast<P*>(p); });
}

void picker_answered(GtkNativeDialog* native, gint response, gpointer) {
  guarded("file picker response", [&] {
    auto* pending = static_cast<PendingPicker*>(g_object_get_data(G_OBJECT(native), pending_key));
    std::optional<std::vector<std::string>> chosen;
    if (response == GTK_RESPONSE_ACCEPT || response == GTK_RESPONSE_OK ||
        response == GTK_RESPONSE_YES) {
      // An accepted picker gives a list even if it holds no entries; nullopt is kept for a picker
      // that was not confirmed.
      chosen.emplace();
      GSList* uris = gtk_file_chooser_get_uris(GTK_FILE_CHOOSER(native));
      for (GSList* uri = uris; uri != nullptr; uri = uri->next) {
        chosen->emplace_back(static_cast<const char*>(uri->data));
      }
      // Both the list and its strings belong to the caller of gtk_file_chooser_get_uris().
      g_slist_free_full(uris, g_free);
    }
    // Answered before the dialog is released, as releasing it first would let the Pending's
    // destructor report "not confirmed".
    if (pending != nullptr) pending->answer(std::move(chosen));
    gtk_native_dialog_destroy(native);
    // The reference taken when it was shown.
    g_object_unref(native);
  });
}

void message_answered(GtkDialog* dialog, gint response, gpointer) {
  guarded("message dialog response", [&] {
    auto* pending = static_cast<PendingMessage*>(g_object_get_data(G_OBJECT(dialog), pending_key));
    if (pending != nullptr) {
      pending->answer(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
    }
    // Destroying the dialog also frees its Pending, which by now has been answered.
    gtk_widget_destroy(GTK_WIDGET(dialog));
  });
}

GtkMessageType message_type(MessageDialogRequest::Kind kind) {
  switch (kind) {
    case MessageDialogRequest::Kind::Info:
      return GTK_MESSAGE_INFO;
    case MessageDialogRequest::Kind::Warning:
      return GTK_MESSAGE_WARNING;
    case MessageDialogRequest::Kind::Error:
      return GTK_MESSAGE_ERROR;
  }
  // Reached only by a value outside the enumerators.
  return GTK_MESSAGE_INFO;
}

}  // namespace

void DialogsGtk::pick_files(FilePickerRequest request, FilePickerCompletion completion) {
  // Queued even on the main thread: the caller may sit inside a handler of a dialog or a window.
  app_.post_to_main([this, request = std::move(request),
                     completion = std::move(completion)]() mutable {
    GtkWindow* parent = nullptr;
    if (request.parent) {
      auto window = app_.window_gtk(request.parent->label());
      // The label is looked up when the request runs, and by then may belong to another window: if
      // "main" was closed and opened again in between, the pointers differ and the picker is shown
      // without a parent.
      if (window && window.get() == request.parent.get() && window->alive()) {
        parent = window->widget();
      }
    }
    GtkFileChooserNative* native =
        gtk_file_chooser_native_new(request.title ? request.title->c_str() : nullptr, parent,
                                    GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(native), request.multiple ? TRUE : FALSE);
    // Restricts the choice to local files, in keeping with the file URIs promised to callers.
    gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(native), TRUE);
    // Attached before the dialog is shown, so the handler finds it at any response.
    keep_with(G_OBJECT(native), new PendingPicker{std::move(completion), std::nullopt});
    g_signal_connect(native, "response", G_CALLBACK(&picker_answered), nullptr);
    // Ours until it answers: a native dialog is no widget that a window would hold.
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
  });
}

void DialogsGtk::show_message(MessageDialogRequest request, MessageDialogCompletion completion) {
  app_.post_to_main([request = std::move(request), completion = std::move(completion)]() mutable {
    // No parent and no flags: the box is not modal. The "%s" format keeps a message such as "50%
    // done" from being read as a format string.
    GtkWidget* dialog = gtk_message_dialog_new(
        nullptr, GtkDialogFlags{}, message_type(request.kind),
        request.buttons == MessageDialogRequest::Buttons::OkCancel ? GTK_BUTTONS_OK_CANCEL
                                                                   : GTK_BUTTONS_OK,
        "%s", request.message.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), request.title.c_str());
    keep_with(G_OBJECT(dialog), new PendingMessage{std::move(completion), false});
    g_signal_connect(dialog, "response", G_CALLBACK(&message_answered), nullptr);
    // Returns at once; the answer arrives later through message_answered().
    gtk_window_present(GTK_WINDOW(dialog));
  });
}

}  // namespace pelmora_desktop::host::gtk
