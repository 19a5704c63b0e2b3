#include "src/upload/zip_bundle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>
#include <cerrno>
#include <optional>
#include <system_error>
#include <utility>

#include "src/upload/item_upload.h"
#include "src/upload/token_failure.h"
#include "src/upload/zip_writer.h"

namespace pelmora_desktop::upload {

namespace {

// The archive's name on disk is fixed: the user's archive name never becomes a path, whatever
// separators or dots it holds.
constexpr std::string_view kArchiveFileName = "archive.zip";

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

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

// Only run folders of this user's own parent, by their name, never through a link.
void remove_stale_run_folders_blocking(const std::filesystem::path& zip_dir) {
  const auto now = std::filesystem::file_time_type::clock::now();
  std::error_code error;
  for (std::filesystem::directory_iterator it(zip_dir, error), end; !error && it != end;
       it.increment(error)) {
    std::error_code ignored;
    const auto status = it->symlink_status(ignored);
    if (ignored || !std::filesystem::is_directory(status) ||
        !it->path().filename().native().starts_with("run-")) {
      continue;
    }
    const auto changed = it->last_write_time(ignored);
    if (!ignored && now - changed > kStaleRunFolderAge) {
      std::filesystem::remove_all(it->path(), ignored);
    }
  }
}

}  // namespace

std::filesystem::path zip_parent_folder(const std::filesystem::path& temp_root) {
  return temp_root / (std::string(kZipTempFolderPrefix) + std::to_string(::geteuid()));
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

  // The shared temporary directory is writable by everyone: a folder planted by someone else, or
  // a link to elsewhere, must not receive the user's files.
  const auto zip_dir = zip_parent_folder(temp_root);
  if (::mkdir(zip_dir.c_str(), 0700) != 0) {
    if (errno != EEXIST) return std::unexpected(errno_text(errno));
    struct stat status {};
    if (::lstat(zip_dir.c_str(), &status) != 0) return std::unexpected(errno_text(errno));
    if (S_ISLNK(status.st_mode)) {
      return std::unexpected(zip_dir.string() + " is a symbolic link");
    }
    if (!S_ISDIR(status.st_mode)) return std::unexpected(errno_text(ENOTDIR));
    if (status.st_uid != ::geteuid()) {
      return std::unexpected(zip_dir.string() + " belongs to another user");
    }
  }

  remove_stale_run_folders_blocking(zip_dir);
  std::string run_dir = (zip_dir / "run-XXXXXX").string();
  if (::mkdtemp(run_dir.data()) == nullptr) return std::unexpected(errno_text(errno));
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
