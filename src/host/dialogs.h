#pragma once
// The dialog facility: the native file picker and message dialogs. Requests may be made from any
// thread and never wait for the user: each dialog is shown on the main thread without a nested
// event loop, and its completion runs once, on a thread of its own, after the dialog has closed.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelmora_desktop::host {

class Window;

struct FilePickerRequest {
  std::optional<std::string> title{};
  // The picker is made a child of this window while it is alive; none: no parent.
  std::shared_ptr<Window> parent{};
  bool multiple = false;
};

// Nothing when the user cancelled; otherwise the chosen entries as URIs, in the picker's order.
using FilePickerCompletion =
    std::move_only_function<void(std::optional<std::vector<std::string>> uris)>;

struct MessageDialogRequest {
  enum class Kind { Info, Warning, Error };
  enum class Buttons { Ok, OkCancel };
  std::string title;
  std::string message;
  Kind kind = Kind::Info;
  Buttons buttons = Buttons::Ok;
};

// True only when the user confirmed (OK); Cancel and a dialog closed otherwise give false.
using MessageDialogCompletion = std::move_only_function<void(bool confirmed)>;

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // Any thread; returns at once. A picker of existing files (several when `multiple`); the
  // completion gets the chosen entries, or nothing for a cancel or a picker closed otherwise.
  virtual void pick_files(FilePickerRequest request, FilePickerCompletion completion) = 0;
  // Any thread; returns at once. A dialog of its own, with no parent window.
  virtual void show_message(MessageDialogRequest request, MessageDialogCompletion completion) = 0;
};

}  // namespace pelmora_desktop::host
