#include "src/upload/coordinator.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "src/base/text/utf8.h"
#include "src/upload/item_upload.h"
#include "src/upload/zip_bundle.h"

namespace pelmora_desktop::upload {

namespace {

constexpr std::string_view kNotFoundText = "ファイルが見つかりません";
constexpr std::string_view kUnreadableText = "ファイルを読み取れません";
constexpr std::string_view kSymlinkText = "シンボリックリンクはアップロードできません";
constexpr std::string_view kDirectoryText = "ディレクトリはアップロードできません";
constexpr std::string_view kEmptyFileText = "空のファイルはアップロードできません";
constexpr std::string_view kUnprocessedText = "アップロード処理に失敗しました";

// What the metadata step found. Linux meanings: ENOENT and ENOTDIR (a parent is a file) say the
// path does not exist; anything else (EACCES on a parent, ELOOP, EIO ...) says it is unreadable.
enum class PathKind { Missing, Unreadable, Link, Directory, Empty, File };

struct Inspected {
  PathKind kind;
  FileIdentity identity{};  // of a File
};

Inspected inspect_path_blocking(const std::filesystem::path& path) {
  struct stat status {};
  // lstat: a link is judged as a link, never by what it points at.
  if (::lstat(path.c_str(), &status) != 0) {
    return {(errno == ENOENT || errno == ENOTDIR) ? PathKind::Missing : PathKind::Unreadable};
  }
  if (S_ISLNK(status.st_mode)) return {PathKind::Link};
  if (S_ISDIR(status.st_mode)) return {PathKind::Directory};
  // FIFOs, sockets and devices report size 0 and so stop here, before anything opens them.
  if (status.st_size == 0) return {PathKind::Empty};
  return {PathKind::File, FileIdentity{static_cast<std::uint64_t>(status.st_dev),
                                       static_cast<std::uint64_t>(status.st_ino)}};
}

bool can_open_for_reading_blocking(const std::filesystem::path& path) {
  // Linux opens never conflict with another program's open; O_NONBLOCK guards against a FIFO
  // swapped in since the metadata step.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// The checks of one path, each file-system step its own job on the blocking pool.
runtime::Task<UploadItem> check_path(std::filesystem::path path) {
  // Each job is made in its own statement: GCC 12 mishandles a lambda temporary inside a
  // co_await expression (its captures are freed twice).
  auto inspect = runtime::run_blocking([path] { return inspect_path_blocking(path); });
  auto inspected = co_await std::move(inspect);
  if (!inspected) co_return failed_result_for_path(std::move(path), std::string(kUnreadableText));
  switch (inspected->kind) {
    case PathKind::Missing:
      co_return failed_result_for_path(std::move(path), std::string(kNotFoundText));
    case PathKind::Unreadable:
      co_return failed_result_for_path(std::move(path), std::string(kUnreadableText));
    case PathKind::Link:
      co_return failed_result_for_path(std::move(path), std::string(kSymlinkText));
    case PathKind::Directory:
      co_return failed_result_for_path(std::move(path), std::string(kDirectoryText));
    case PathKind::Empty:
      co_return failed_result_for_path(std::move(path), std::string(kEmptyFileText));
    case PathKind::File:
      break;
  }
  auto open = runtime::run_blocking([path] { return can_open_for_reading_blocking(path); });
  auto opened = co_await std::move(open);
  if (!opened || !*opened) {
    co_return failed_result_for_path(std::move(path), std::string(kUnreadableText));
  }
  std::string name = path_display_name(path);
  co_return PendingUpload{std::move(path), std::move(name), inspected->identity};
}

// The extension for renaming: after the last "." of the final component, none when the only "."
// leads the name, when it is empty, or when it is not UTF-8 text.
std::optional<std::string> rename_extension(const std::filesystem::path& path) {
  const auto last = final_component(path.native());
  if (!last) return std::nullopt;
  const auto dot = last->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view ext = last->substr(dot + 1);
  if (ext.empty() || !base::is_utf8(ext)) return std::nullopt;
  return std::string(ext);
}

runtime::Task<std::vector<UploadFileResult>> run_per_file_branch(
    std::vector<std::filesystem::path> paths, UploadSettings settings, UploadServices services,
    CoordinatorOptions options) {
  const std::size_t path_count = paths.size();
  std::vector<UploadItem> items;
  items.reserve(path_count);
  std::size_t valid_count = 0;
  for (auto& path : paths) {
    items.push_back(co_await check_path(std::move(path)));
    if (std::holds_alternative<PendingUpload>(items.back())) ++valid_count;
  }
  if (valid_count == 0) co_return mark_unprocessed_failed(std::move(items));

  apply_custom_file_name(items, settings, path_count);
  services.notifier->upload_progress(valid_count);

  auto token = co_await services.token_provider->get_token();
  if (!token) {
    const std::string text = token_error_message(token.error());
    for (auto& item : items) {
      if (auto* pending = std::get_if<PendingUpload>(&item)) {
        services.notifier->upload_failed(pending->display_name, text);
        item = UploadFileResult{std::move(pending->display_name), std::nullopt,
                                UploadError::validation_error(text)};
      }
    }
    co_return mark_unprocessed_failed(std::move(items));
  }

  for (auto& item : items) {
    if (auto* pending = std::get_if<PendingUpload>(&item)) {
      UploadFileResult result = co_await upload_item_with_retry(
          services, *token, LocalFile(pending->path, pending->identity), pending->display_name,
          settings, options.retry_pause);
      item = std::move(result);
    }
  }
  co_return mark_unprocessed_failed(std::move(items));
}

}  // namespace

UploadFileResult failed_result_for_path(std::filesystem::path path, std::string message) {
  return {path_display_name(path), std::nullopt, UploadError::validation_error(std::move(message))};
}

void apply_custom_file_name(std::vector<UploadItem>& items, const UploadSettings& settings,
                            std::size_t path_count) {
  if (!settings.file_name || settings.file_name->empty()) return;
  const std::string& base = *settings.file_name;
  std::uint32_t counter = 0;
  for (auto& item : items) {
    auto* pending = std::get_if<PendingUpload>(&item);
    if (pending == nullptr) continue;
    const auto ext = rename_extension(pending->path);
    std::string name = base;
    if (path_count > 1) name += "-" + std::to_string(++counter);
    if (ext) name += "." + *ext;
    pending->display_name = std::move(name);
  }
}

std::vector<UploadFileResult> mark_unprocessed_failed(std::vector<UploadItem> items) {
  std::vector<UploadFileResult> results;
  results.reserve(items.size());
  for (auto& item : items) {
    if (auto* done = std::get_if<UploadFileResult>(&item)) {
      results.push_back(std::move(*done));
    } else {
      auto& pending = std::get<PendingUpload>(item);
      results.push_back({std::move(pending.display_name), std::nullopt,
                         UploadError::validation_error(std::string(kUnprocessedText))});
    }
  }
  return results;
}

runtime::Task<std::vector<UploadFileResult>> run_upload_coordinator(
    std::vector<std::filesystem::path> paths, UploadSettings settings, UploadServices services,
    CoordinatorOptions options) {
  if (settings.zip_enable && paths.size() >= 2) {
    std::vector<UploadFileResult> results;
    results.push_back(co_await run_zip_branch(std::move(paths), std::move(settings),
                                              std::move(services), std::move(options)));
    co_return results;
  }
  co_return co_await run_per_file_branch(std::move(paths), std::move(settings), std::move(services),
                                         std::move(options));
}

}  // namespace pelmora_desktop::upload
