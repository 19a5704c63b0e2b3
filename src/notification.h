#pragma once
// OS notifications of the program: the one way to show them, the upload road's notifier, and the
// download handler of window "main". Any thread, except handle_download_event (main thread).

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/host/app.h"
#include "src/host/web_view.h"
#include "src/upload/services.h"

namespace pelmora_desktop {

// Shows one notification with this title and body; a failure is logged at warn under
// "pelmora_desktop::notification" and goes no further.
void send_os_notification(host::App& app, std::string_view title, std::string_view body);

// Shows upload progress and outcomes as OS notifications; the share URL is never shown.
class DesktopUploadNotifier final : public upload::UploadNotifier {
 public:
  // The application object lives until the process ends.
  explicit DesktopUploadNotifier(host::App& app) : app_(app) {}

  void upload_completed(std::string_view name, std::string_view share_url) override;
  void upload_failed(std::string_view name, std::string_view message) override;
  void upload_progress(std::size_t count) override;

 private:
  host::App& app_;
};

// The display name of every running download, keyed by the full text of its URL. The lock is held
// for one insert or one removal, never while a notification is shown.
struct DownloadNames {
  std::mutex mutex;
  std::unordered_map<std::string, std::string> by_url;
};

// Shown for a download whose file has no usable name.
inline constexpr std::string_view fallback_download_name = "ファイル";

// The last component of `path` when there is one and it is UTF-8 text ("a/b/" and "a/b/." give
// "b"); nothing for a root, "..", an empty path or ill-formed bytes.
std::optional<std::string> usable_file_name(const std::filesystem::path& path);

// The download handler of window "main": remembers the name of a requested download and notifies
// its end. Runs on the main thread; always lets the download go ahead.
bool handle_download_event(const std::shared_ptr<DownloadNames>& download_names,
                           host::WebView& web_view, const host::DownloadEvent& event);

// handle_download_event bound to a share of `download_names`, as the window takes it.
host::DownloadHandler download_handler(std::shared_ptr<DownloadNames> download_names);

}  // namespace pelmora_desktop
