#pragma once
// The download handler of window "main": it remembers the name of each requested download and
// shows an OS notification when the download ends. Runs on the main thread; usable_file_name and
// DownloadNames serve any thread.

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "src/host/web_view.h"

namespace pelmora_desktop {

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
