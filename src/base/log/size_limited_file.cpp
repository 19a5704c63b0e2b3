#include "src/base/log/size_limited_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "src/base/text/errno_text.h"

namespace pelmora_desktop::log {

namespace {

// The folder rather than the file is locked: the file itself is deleted and replaced, and a
// lock file beside it would break "one file". Best effort: where the file system has no locks,
// each instance still follows the path and takes the size from the file.
class FolderLock {
 public:
  explicit FolderLock(int folder) : folder_(folder) {
    while (::flock(folder_, LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  ~FolderLock() { ::flock(folder_, LOCK_UN); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int folder_;
};

// O_APPEND: every write lands at the end, whoever else wrote last. O_CLOEXEC: an installer we
// start must not inherit the descriptor.
int open_for_append(const std::filesystem::path& path, int extra_flags = 0) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | extra_flags, 0666);
}

void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

std::expected<SizeLimitedFile, LogError> SizeLimitedFile::open(std::filesystem::path path,
                                                               std::uint64_t max_bytes) {
  std::error_code ec;
  const auto parent = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  std::filesystem::create_directories(parent, ec);
  if (ec) {
    return std::unexpected(
        LogError{LogError::Code::Folder,
                 fmt::format("failed to create log folder {}: {}", parent.string(), ec.message())});
  }
  const int folder = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) {
    return std::unexpected(LogError{
        LogError::Code::Folder,
        fmt::format("failed to open log folder {}: {}", parent.string(), base::errno_text(errno))});
  }
  SizeLimitedFile file(std::move(path), max_bytes, folder);
  FolderLock lock(file.folder_);
  const auto size = file.follow_path();
  if (!size) return std::unexpected(LogError{LogError::Code::File, std::move(size.error())});
  if (*size >= max_bytes) {
    if (auto fresh = file.start_afresh(); !fresh) {
      return std::unexpected(LogError{LogError::Code::File, std::move(fresh.error())});
    }
  }
  return file;
}

SizeLimitedFile::SizeLimitedFile(SizeLimitedFile&& other) noexcept
    : path_(std::move(other.path_)),
      max_bytes_(other.max_bytes_),
      folder_(std::exchange(other.folder_, -1)),
      file_(std::exchange(other.file_, -1)) {}

SizeLimitedFile& SizeLimitedFile::operator=(SizeLimitedFile&& other) noexcept {
  if (this != &other) {
    close_fd(file_);
    close_fd(folder_);
    path_ = std::move(other.path_);
    max_bytes_ = other.max_bytes_;
    folder_ = std::exchange(other.folder_, -1);
    file_ = std::exchange(other.file_, -1);
  }
  return *this;
}

SizeLimitedFile::~SizeLimitedFile() {
  close_fd(file_);
  close_fd(folder_);
}

// The common case costs one write and one fstat of the descriptor, with no lock: O_APPEND puts
// the text at the end whoever wrote last, and the size read afterwards says whether it went past
// the limit. Only then, or when the file was deleted under the descriptor (another instance
// started it afresh), is the text written again under the folder's lock, into the file at the
// path and after the rotation the rule asks for. The copy left behind is in a file that the
// rotation removes whole, so each text stays in the file at the path exactly once.
std::expected<void, std::string> SizeLimitedFile::write(std::string_view text) {
  if (file_ >= 0) {
    if (auto written = write_all(text); !written) return written;
    struct stat after {};
    if (::fstat(file_, &after) != 0) return std::unexpected(failure("read the size of"));
    const auto size = static_cast<std::uint64_t>(after.st_size);
    if (after.st_nlink > 0 && (size <= max_bytes_ || size <= text.size())) return {};
  }
  FolderLock lock(folder_);
  const auto size = follow_path();
  if (!size) return std::unexpected(size.error());
  if (*size > 0 && *size + text.size() > max_bytes_) {
    if (auto fresh = start_afresh(); !fresh) return fresh;
  }
  return write_all(text);
}

std::expected<void, std::string> SizeLimitedFile::write_all(std::string_view text) {
  while (!text.empty()) {
    const auto written = ::write(file_, text.data(), text.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(failure("write"));
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  return {};
}

// Another instance may have started the file afresh (or someone deleted or moved it): then the
// open descriptor names a file that is no longer at the path. Reopen by the path, and give the
// size of the file that is there now.
std::expected<std::uint64_t, std::string> SizeLimitedFile::follow_path() {
  bool reopen = file_ < 0;
  if (!reopen) {
    struct stat at_path {};
    struct stat open_file {};
    reopen = ::stat(path_.c_str(), &at_path) != 0 || ::fstat(file_, &open_file) != 0 ||
             at_path.st_dev != open_file.st_dev || at_path.st_ino != open_file.st_ino;
  }
  if (reopen) {
    close_fd(file_);
    file_ = open_for_append(path_);
    if (file_ < 0) return std::unexpected(failure("open"));
  }
  struct stat open_file {};
  if (::fstat(file_, &open_file) != 0) return std::unexpected(failure("read the size of"));
  return static_cast<std::uint64_t>(open_file.st_size);
}

std::expected<void, std::string> SizeLimitedFile::start_afresh() {
  close_fd(file_);
  // A file that cannot be deleted is emptied instead.
  const bool deleted = ::unlink(path_.c_str()) == 0 || errno == ENOENT;
  file_ = open_for_append(path_, deleted ? 0 : O_TRUNC);
  if (file_ < 0) return std::unexpected(failure("open"));
  return {};
}

std::string SizeLimitedFile::failure(std::string_view what) const {
  const int error = errno;
  return fmt::format("failed to {} log file {}: {}", what, path_.string(), base::errno_text(error));
}

}  // namespace pelmora_desktop::log
