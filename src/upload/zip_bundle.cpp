#include "src/upload/zip_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "src/base/text/errno_text.h"
#include "src/upload/item_upload.h"
#include "src/upload/token_failure.h"
#include "src/upload/zip_writer.h"

namespace pelmora_desktop::upload {

namespace {

// The archive's name on disk is fixed: the user's archive name never becomes a path, whatever
// separators or dots it holds.
constexpr std::string_view kArchiveFileName = "archive.zip";

// Removes the run folder when the branch ends. A task dropped mid-way cannot await, so the
// removal is then handed to the blocking pool without waiting.
class RunFolder {
 public:
  explicit RunFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    if (removed_) return;
    asio::post(runtime::Runtime::global().blocking_executor(), [dir = dir_] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
  }

  runtime::Task<void> remove() {
    removed_ = true;
    // A failed removal is not reported: the upload's outcome stands either way.
    auto job = runtime::run_blocking([dir = dir_] {
      std::error_code ignored;
      std::filesystem::remove_all(dir, ignored);
    });
    co_await std::move(job);
  }

 private:
  std::filesystem::path dir_;
  bool removed_ = false;
};

UploadFileResult archive_failure(std::string name, UploadError error) {
  return {std::move(name), std::nullopt, std::move(error)};
}

// Only this user's run folders by their name, never through a link: in a directory that every
// user can write, someone else may have planted entries of the same look.
void remove_stale_run_folders_blocking(const std::filesystem::path& temp_root) {
  const std::string prefix = zip_run_folder_prefix();
  const auto now = std::chrono::system_clock::now();
  std::error_code error;
  for (std::filesystem::directory_iterator it(temp_root, error), end; !error && it != end;
       it.increment(error)) {
    if (!it->path().filename().native().starts_with(prefix)) continue;
    struct stat status {};
    if (::lstat(it->path().c_str(), &status) != 0 || !S_ISDIR(status.st_mode) ||
        status.st_uid != ::geteuid()) {
      continue;
    }
    const auto changed = std::chrono::system_clock::from_time_t(status.st_mtim.tv_sec);
    if (now - changed > kStaleRunFolderAge) {
      std::error_code ignored;
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

std::string zip_run_folder_prefix() {
  return std::string("pelmora-zip-") + std::to_string(::geteuid()) + "-";
}

std::string zip_archive_name(std::string_view zip_file_name) {
  return std::string(zip_file_name.empty() ? "archive" : zip_file_name) + ".zip";
}

std::expected<std::filesystem::path, std::string> create_zip_run_folder_blocking(
    std::filesystem::path temp_root) {
  std::error_code error;
  if (temp_root.empty()) {
    temp_root = std::filesystem::temp_directory_path(error);
    if (error) return std::unexpected(error.message());
  }
  std::filesystem::create_directories(temp_root, error);
  if (error) return std::unexpected(error.message());

  remove_stale_run_folders_blocking(temp_root);
  // mkdtemp: a new folder (O_EXCL, 0700) under a name nobody can guess, never a link's target.
  std::string run_dir = (temp_root / (zip_run_folder_prefix() + "XXXXXX")).string();
  if (::mkdtemp(run_dir.data()) == nullptr) return std::unexpected(base::errno_text(errno));
  return std::filesystem::path(run_dir);
}

runtime::Task<UploadFileResult> run_zip_branch(std::vector<std::filesystem::path> paths,
                                               UploadSettings settings, UploadServices services,
                                               CoordinatorOptions options) {
  std::string name = zip_archive_name(settings.zip_file_name);

  // Jobs are made in statements of their own: GCC 12 mishandles a lambda temporary inside a
  // co_await expression.
  auto create = runtime::run_blocking(
      [root = options.temp_root] { return create_zip_run_folder_blocking(root); });
  auto folder = co_await std::move(create);
  if (!folder || !*folder) {
    const std::string cause = !folder ? folder.error().message : folder->error();
    co_return archive_failure(std::move(name), UploadError::validation_error(
                                                   "ZIPの一時ディレクトリ作成に失敗: " + cause));
  }
  RunFolder run_folder(**folder);
  const auto archive_path = **folder / kArchiveFileName;

  auto write = runtime::run_blocking([archive_path, sources = std::move(paths)]() mutable {
    return write_zip_archive_blocking(archive_path, std::move(sources));
  });
  auto written = co_await std::move(write);
  if (!written) {
    co_await run_folder.remove();
    co_return archive_failure(
        std::move(name),
        UploadError::validation_error("ZIP生成タスクに失敗: " + written.error().message));
  }
  if (!*written) {
    co_await run_folder.remove();
    co_return archive_failure(std::move(name), std::move(written->error()));
  }

  services.notifier->upload_progress(1);
  auto token = co_await services.token_provider->get_token();
  if (!token) {
    co_await run_folder.remove();
    std::string text = token_error_message(token.error());
    services.notifier->upload_failed(name, text);
    co_return archive_failure(std::move(name), UploadError::validation_error(std::move(text)));
  }

  UploadFileResult result =
      co_await upload_item_with_retry(services, std::move(*token), archive_path, std::move(name),
                                      std::move(settings), std::move(options.retry_pause));
  co_await run_folder.remove();
  co_return result;
}

}  // namespace pelmora_desktop::upload
