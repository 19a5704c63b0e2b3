#pragma once
// The upload-settings dialog flow that every upload goes through, and what it does with the
// results in window "main": open each share link there, send it to the sign-in page when an item
// failed for want of a valid sign-in. The flow runs as a task on the runtime; the listeners and
// window handler it registers run where the host delivers them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/base/runtime/runtime.h"
#include "src/host/app.h"
#include "src/upload/records.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

// What the dialog shows of one chosen path.
struct PendingFileInfo {
  std::string name;    // the final component as UTF-8; empty when the path has none
  std::uint64_t size;  // following links; 0 when the file system cannot tell

  bool operator==(const PendingFileInfo&) const = default;
};

// The "pending-upload-info" payload: [{"name": …, "size": …}, …] in path order.
nlohmann::json pending_file_infos_json(const std::vector<PendingFileInfo>& infos);

// Blocking (one stat per path): run it on the blocking pool. Same order as `paths`.
std::vector<PendingFileInfo> collect_pending_file_infos(
    const std::vector<std::filesystem::path>& paths);

// The one answer of a dialog: whoever takes the sender first answers, every later taker finds
// the slot empty. Shared by the flow, both listeners and the dialog window's handler.
struct SettingsReply {
  using Sender = runtime::OneShotSender<std::optional<upload::UploadSettings>>;
  std::mutex mutex;
  std::optional<Sender> sender;
};

// The "upload-confirmed" listener: readable settings answer the dialog, a payload the reader
// refuses ends it as cancelled (with a warning).
void on_settings_submitted(SettingsReply& reply, const host::Event& event);
// The "upload-cancelled" listener: the payload is not read.
void on_settings_cancelled(SettingsReply& reply);
// The dialog window's handler (main thread): its destruction cancels.
void on_upload_dialog_window_event(SettingsReply& reply, const host::WindowEvent& event);

// Opens window "upload-settings" for `infos` and waits for the page's answer without a time
// limit; nothing when the dialog is already open, cannot be built, or ends otherwise than by a
// readable confirm. Closes the window it opened.
runtime::Task<std::optional<upload::UploadSettings>> show_upload_settings_dialog(
    host::App& app, std::vector<PendingFileInfo> infos);

// When the file list goes to the dialog. Its page starts to listen seconds after the window is
// built, and an event for a page that does not listen yet is lost; so the list waits for the
// listener, but not for ever.
struct FileListTiming {
  using Duration = std::chrono::steady_clock::duration;
  Duration settle = std::chrono::milliseconds(300);  // before anything is sent
  Duration poll = std::chrono::milliseconds(50);     // between two looks at the page
  Duration listen_cap = std::chrono::seconds(10);    // after `settle`, sent listener or not
  // Tests run time by hand.
  std::function<std::chrono::steady_clock::time_point()> now = &std::chrono::steady_clock::now;
  std::function<runtime::Task<void>(Duration)> pause = &runtime::sleep_for;
};

// Sends the file list to the dialog once: after `settle`, as soon as the dialog's page listens
// for it, while the window exists and for at most `listen_cap`.
runtime::Task<void> emit_pending_upload_info(host::App& app, std::vector<PendingFileInfo> infos,
                                             FileListTiming timing = {});

// The whole run: dialog, upload, then share links and the sign-in page in window "main". Reports
// nothing to the caller; every failure ends in a log line.
runtime::Task<void> run_upload_dialog(host::App& app, std::vector<std::filesystem::path> paths,
                                      std::shared_ptr<upload::UploadServices> services);

// Whether a failed item asks for the sign-in page: Unauthorized, or a ValidationError whose text
// is exactly one of the two token texts.
bool requires_sign_in(const upload::UploadError& error);

// "window.location.href = '<url>';" with the URL as a single-quoted script literal.
std::string share_navigation_script(std::string_view share_url);
// The sign-in navigation, with the built-in web origin for a page that does not name one.
std::string login_navigation_script();

// Brings window "main" to the front and opens `share_url` there; only http and https URLs.
void navigate_to_share_url(host::App& app, std::string_view share_url);
// Brings window "main" to the front, starts the sign-in there and tells the user.
void navigate_to_login(host::App& app);

}  // namespace pelmora_desktop
