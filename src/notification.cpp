#include "src/notification.h"

#include <cstdint>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "src/base/log/log.h"

namespace pelmora_desktop {
namespace {

// Well-formed UTF-8: no overlong forms, no surrogates, nothing past U+10FFFF.
bool is_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto b0 = static_cast<std::uint8_t>(s[i]);
    if (b0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t low = 0x80;
    std::uint8_t high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
      len = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
      len = 3;
      if (b0 == 0xE0) low = 0xA0;
      if (b0 == 0xED) high = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
      len = 4;
      if (b0 == 0xF0) low = 0x90;
      if (b0 == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto b = static_cast<std::uint8_t>(s[i + k]);
      if (b < (k == 1 ? low : 0x80) || b > (k == 1 ? high : 0xBF)) return false;
    }
    i += len;
  }
  return true;
}

std::string display_name_of(const std::optional<std::filesystem::path>& path) {
  if (path) {
    if (auto name = usable_file_name(*path)) return std::move(*name);
  }
  return std::string(fallback_download_name);
}

}  // namespace

void send_os_notification(host::App& app, std::string_view title, std::string_view body) {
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
  send_os_notification(app_, "アップロード失敗", fmt::format("{}: {}", name, message));
}

void DesktopUploadNotifier::upload_progress(std::size_t count) {
  send_os_notification(app_, "アップロード中",
                       fmt::format("{} 件のファイルをアップロードしています...", count));
}

std::optional<std::string> usable_file_name(const std::filesystem::path& path) {
  std::string_view s = path.native();
  // Trailing separators and "." components do not count, as in "a/b/" or "a/b/.".
  for (;;) {
    while (s.size() > 1 && s.back() == '/') s.remove_suffix(1);
    if (s == "." || s.ends_with("/.")) {
      s.remove_suffix(1);
      if (s.empty()) return std::nullopt;
      continue;
    }
    break;
  }
  const auto slash = s.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? s : s.substr(slash + 1);
  if (last.empty() || last == ".." || !is_utf8(last)) return std::nullopt;
  return std::string(last);
}

bool handle_download_event(const std::shared_ptr<DownloadNames>& download_names,
                           host::WebView& web_view, const host::DownloadEvent& event) {
  if (const auto* requested = std::get_if<host::DownloadRequested>(&event)) {
    std::string name = display_name_of(requested->destination);
    std::scoped_lock lock(download_names->mutex);
    download_names->by_url.insert_or_assign(requested->url, std::move(name));
    return true;
  }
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
