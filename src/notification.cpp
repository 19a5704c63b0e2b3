/*
 * Shows OS notifications and works out the file name a download notification carries. The
 * notifier's methods and the download handler all end in send_os_notification, which reports
 * failure only to the log. A download passes through in two events that share a DownloadNames map:
 * the request stores a display name under the URL, and the finish takes it out again.
 */
#include "src/notification.h"

#include <string>
#include <variant>

#include <fmt/format.h>

#include "src/base/log/log.h"
#include "src/base/text/utf8.h"

namespace pelmora_desktop {
namespace {

std::string display_name_of(const std::optional<std::filesystem::path>& path) {
  if (path) {
    if (auto name = usable_file_name(*path)) return std::move(*name);
  }
  return std::string(fallback_download_name);
}

}  // namespace

void send_os_notification(host::App& app, std::string_view title, std::string_view body) {
  // Title and body are copied into the notification, and the callback captures nothing, so neither
  // depends on the caller's text outliving this call.
  app.notifications().show(
      host::Notification{.title = std::string(title), .body = std::string(body)},
      [](std::expected<void, host::NotificationError> outcome) {
        if (!outcome) {
          log::logger("pelmora_desktop::notification")
              ->warn("failed to send OS notification: {}", outcome.error().message);
        }
      });
}

void DesktopUploadNotifier::upload_completed(std::string_view name, std::string_view) {
  send_os_notification(app_, "アップロード完了",
                       fmt::format("{} のアップロードが完了しました", name));
}

void DesktopUploadNotifier::upload_failed(std::string_view name, std::string_view message) {
  // Name and message are format arguments, not part of the format string, so braces inside them
  // appear literally.
  send_os_notification(app_, "アップロード失敗", fmt::format("{}: {}", name, message));
}

void DesktopUploadNotifier::upload_progress(std::size_t count) {
  send_os_notification(app_, "アップロード中",
                       fmt::format("{} 件のファイルをアップロードしています...", count));
}

std::optional<std::string> usable_file_name(const std::filesystem::path& path) {
  // A view into `path`, only ever shortened from the end; the text is copied once, on return.
  std::string_view s = path.native();
  // Trailing separators and "." components do not count, as in "a/b/" or "a/b/.".
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    // "a/b/." loses its dot here, then its slash on the next round, leaving "a/b" and so "b". A
    // lone "." becomes empty and has no name, while ".." does not match and is turned away below.
    if (s == "." || s.ends_with("/.")) {
      s.remove_suffix(1);
      if (s.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  // For "/" the one remaining slash is also the last, so the component after it is empty.
  if (last.empty() || last == ".." || !base::is_utf8(last)) return std::nullopt;
  return std::string(last);
}

bool handle_download_event(const std::shared_ptr<DownloadNames>& download_names,
                           host::WebView& web_view, const host::DownloadEvent& event) {
  if (const auto* requested = std::get_if<host::DownloadRequested>(&event)) {
    // Worked out before the lock is taken, which keeps the locked part to the insert.
    std::string name = display_name_of(requested->destination);
    std::scoped_lock lock(download_names->mutex);
    // A second request for the same URL replaces the first name. The first finish then takes the
    // entry, and the next one falls back to its own path.
    download_names->by_url.insert_or_assign(requested->url, std::move(name));
    return true;
  }
  const auto& finished = std::get<host::DownloadFinished>(event);
  std::optional<std::string> remembered;
  {
    std::scoped_lock lock(download_names->mutex);
    // Extracting removes the entry on success and failure alike, so finished downloads do not pile
    // up in the map.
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
  // The returned handler owns a share of the map, so the names last as long as the handler does.
  return [download_names = std::move(download_names)](host::WebView& web_view,
                                                      const host::DownloadEvent& event) {
    return handle_download_event(download_names, web_view, event);
  };
}

}  // namespace pelmora_desktop
