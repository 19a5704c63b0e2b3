/*
 * Carries a download's name from its request to its end and shows one OS notification there. A
 * request stores the name taken from its destination under the URL. The finish takes that entry
 * out again; when there is none it uses the finished path, and a path without a usable name gives
 * the fixed fallback.
 */
#include "src/downloads.h"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "src/base/text/utf8.h"
#include "src/notifications.h"
#include "src/upload/file_names.h"

namespace pelmora_desktop {
namespace {

std::string display_name_of(const std::optional<std::filesystem::path>& path) {
  if (path) {
    if (auto name = usable_file_name(*path)) return std::move(*name);
  }
  return std::string(fallback_download_name);
}

}  // namespace

std::optional<std::string> usable_file_name(const std::filesystem::path& path) {
  const auto last = upload::final_component(path.native());
  if (!last || !base::is_utf8(*last)) return std::nullopt;
  return std::string(*last);
}

bool handle_download_event(const std::shared_ptr<DownloadNames>& download_names,
                           host::WebView& web_view, const host::DownloadEvent& event) {
  if (const auto* requested = std::get_if<host::DownloadRequested>(&event)) {
    std::string name = display_name_of(requested->destination);
    std::scoped_lock lock(download_names->mutex);
    // A second request for the same URL replaces the first one's name. The first finish then takes
    // the entry, and the second gets its name from its own path.
    download_names->by_url.insert_or_assign(requested->url, std::move(name));
    return true;
  }
  // Whatever is no request is read as a finish; std::get would throw on a third kind of event.
  const auto& finished = std::get<host::DownloadFinished>(event);
  std::optional<std::string> remembered;
  {
    std::scoped_lock lock(download_names->mutex);
    if (auto node = download_names->by_url.extract(finished.url)) {
      remembered = std::move(node.mapped());
    }
  }
  const std::string name = remembered ? std::move(*remembered) : display_name_of(finished.path);
  if (finished.success) {
    send_os_notification(web_view.app(), "ダウンロード完了",
                         fmt::format("{} のダウンロードが完了しました", name));
  } else {
    send_os_notification(web_view.app(), "ダウンロード失敗",
                         fmt::format("{} のダウンロードに失敗しました", name));
  }
  return true;
}

host::DownloadHandler download_handler(std::shared_ptr<DownloadNames> download_names) {
  return [download_names = std::move(download_names)](host::WebView& web_view,
                                                      const host::DownloadEvent& event) {
    return handle_download_event(download_names, web_view, event);
  };
}

}  // namespace pelmora_desktop
