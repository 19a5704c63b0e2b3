#include "src/upload/zip_writer.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "src/upload/file_names.h"

namespace pelmora_desktop::upload {

namespace {

constexpr uLong kFixedDosDateTime = 0x00210000;  // 1980-01-01 00:00:00
constexpr uLong kUnixRegularFileMode = 0100644;
constexpr int kMadeByUnix = (3 << 8) | 20;
constexpr uLong kUtf8NameFlag = 1u << 11;
constexpr std::size_t kReadPieceBytes = 64 * 1024;

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

// The writer's own wording of a failed minizip call.
std::string zip_failure(int code, int saved_errno) {
  switch (code) {
    case ZIP_ERRNO:
      return "i/o error: " + errno_text(saved_errno != 0 ? saved_errno : EIO);
    case ZIP_PARAMERROR:
      return "invalid Zip archive: invalid parameter";
    case ZIP_BADZIPFILE:
      return "invalid Zip archive: bad archive structure";
    case ZIP_INTERNALERROR:
      return "unsupported Zip archive: internal error";
    default:
      return "i/o error: zip writer error " + std::to_string(code);
  }
}

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

class ZipArchive {
 public:
  explicit ZipArchive(zipFile file) : file_(file) {}
  ZipArchive(const ZipArchive&) = delete;
  ZipArchive& operator=(const ZipArchive&) = delete;
  ~ZipArchive() {
    // A failed run still closes the file; what was written stays.
    if (entry_open_) zipCloseFileInZip(file_);
    if (file_ != nullptr) zipClose(file_, nullptr);
  }

  std::expected<void, std::string> start_entry(const std::string& name) {
    if (!names_.insert(name).second)
      return std::unexpected("invalid Zip archive: Duplicate filename");
    zip_fileinfo info{};
    info.dosDate = kFixedDosDateTime;
    info.external_fa = kUnixRegularFileMode << 16;
    const uLong flags = is_ascii(name) ? 0 : kUtf8NameFlag;
    errno = 0;
    const int rc = zipOpenNewFileInZip4_64(file_, name.c_str(), &info, nullptr, 0, nullptr, 0,
                                           nullptr, Z_DEFLATED, 6, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                           Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, flags,
                                           /*zip64=*/0);
    if (rc != ZIP_OK) return std::unexpected(zip_failure(rc, errno));
    entry_open_ = true;
    return {};
  }

  std::expected<void, std::string> write(const char* data, std::size_t size) {
    errno = 0;
    const int rc = zipWriteInFileInZip(file_, data, static_cast<unsigned>(size));
    if (rc != ZIP_OK) return std::unexpected(zip_failure(rc, errno));
    return {};
  }

  std::expected<void, std::string> close_entry() {
    entry_open_ = false;
    errno = 0;
    const int rc = zipCloseFileInZip(file_);
    if (rc != ZIP_OK) return std::unexpected(zip_failure(rc, errno));
    return {};
  }

  std::expected<void, std::string> finish() {
    zipFile file = std::exchange(file_, nullptr);
    errno = 0;
    const int rc = zipClose(file, nullptr);
    if (rc != ZIP_OK) return std::unexpected(zip_failure(rc, errno));
    return {};
  }

 private:
  zipFile file_;
  bool entry_open_ = false;
  std::set<std::string> names_;
};

class SourceFile {
 public:
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  ~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

UploadError source_error(const std::filesystem::path& source, std::string_view error) {
  return UploadError::file_read_error(path_text(source) + ": " + std::string(error));
}

// Adds one source as the next entry. The error is already the item's error.
std::expected<void, UploadError> add_source(ZipArchive& archive,
                                            const std::filesystem::path& source) {
  if (auto started = archive.start_entry(zip_entry_name(source)); !started) {
    return std::unexpected(
        UploadError::validation_error("ZIPエントリ追加に失敗: " + started.error()));
  }
  // Links are followed. O_NONBLOCK keeps a FIFO from blocking the open; anything but a regular
  // file is refused below rather than read forever.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(source_error(source, errno_text(errno)));
  SourceFile file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(source_error(source, errno_text(errno)));
  if (S_ISDIR(status.st_mode)) return std::unexpected(source_error(source, errno_text(EISDIR)));
  if (!S_ISREG(status.st_mode)) return std::unexpected(source_error(source, "not a regular file"));

  const auto too_large = [] {
    return UploadError::validation_error("ZIP書き込みに失敗: Large file option has not been set");
  };
  if (static_cast<std::uint64_t>(status.st_size) > kMaxZipEntryBytes) {
    return std::unexpected(too_large());
  }
  std::array<char, kReadPieceBytes> buffer;
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(source_error(source, errno_text(errno)));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    // The file may have grown since fstat.
    if (total > kMaxZipEntryBytes) return std::unexpected(too_large());
    if (auto written = archive.write(buffer.data(), static_cast<std::size_t>(n)); !written) {
      return std::unexpected(
          UploadError::validation_error("ZIP書き込みに失敗: " + written.error()));
    }
  }
  if (auto closed = archive.close_entry(); !closed) {
    return std::unexpected(UploadError::validation_error("ZIP書き込みに失敗: " + closed.error()));
  }
  return {};
}

}  // namespace

std::string zip_entry_name(const std::filesystem::path& source) {
  return path_final_component(source).value_or("file");
}

std::expected<std::filesystem::path, UploadError> write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources) {
  errno = 0;
  zipFile file = zipOpen64(archive_path.c_str(), APPEND_STATUS_CREATE);
  if (file == nullptr) {
    return std::unexpected(UploadError::validation_error("ZIPファイル作成に失敗: " +
                                                         errno_text(errno != 0 ? errno : EIO)));
  }
  ZipArchive archive(file);
  for (const auto& source : sources) {
    if (auto added = add_source(archive, source); !added) return std::unexpected(added.error());
  }
  if (auto finished = archive.finish(); !finished) {
    return std::unexpected(UploadError::validation_error("ZIP完了に失敗: " + finished.error()));
  }
  return archive_path;
}

}  // namespace pelmora_desktop::upload
