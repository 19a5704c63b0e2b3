#include "src/upload/zip_writer.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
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

// The archive's file, handed to minizip through its I/O hooks so that the writer always knows the
// offset it has reached: without the large-file option, nothing may start at 4 GiB or beyond.
struct ArchiveFile {
  int fd = -1;
  int saved_errno = 0;
  ~ArchiveFile() {
    if (fd >= 0) ::close(fd);
  }
  std::uint64_t offset() const {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    return at < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(at);
  }
};

voidpf archive_open(voidpf opaque, const void*, int) {
  return opaque;
}

uLong archive_read(voidpf, voidpf stream, void* buffer, uLong size) {
  auto* file = static_cast<ArchiveFile*>(stream);
  for (;;) {
    const ssize_t n = ::read(file->fd, buffer, size);
    if (n >= 0) return static_cast<uLong>(n);
    if (errno != EINTR) {
      file->saved_errno = errno;
      return 0;
    }
  }
}

uLong archive_write(voidpf, voidpf stream, const void* buffer, uLong size) {
  auto* file = static_cast<ArchiveFile*>(stream);
  const char* data = static_cast<const char*>(buffer);
  uLong written = 0;
  while (written < size) {
    const ssize_t n = ::write(file->fd, data + written, size - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file->saved_errno = n < 0 ? errno : EIO;
      break;
    }
    written += static_cast<uLong>(n);
  }
  return written;
}

ZPOS64_T archive_tell(voidpf, voidpf stream) {
  const off_t at = ::lseek(static_cast<ArchiveFile*>(stream)->fd, 0, SEEK_CUR);
  return at < 0 ? static_cast<ZPOS64_T>(-1) : static_cast<ZPOS64_T>(at);
}

long archive_seek(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto* file = static_cast<ArchiveFile*>(stream);
  const int whence = origin == ZLIB_FILEFUNC_SEEK_SET   ? SEEK_SET
                     : origin == ZLIB_FILEFUNC_SEEK_END ? SEEK_END
                                                        : SEEK_CUR;
  if (::lseek(file->fd, static_cast<off_t>(offset), whence) < 0) {
    file->saved_errno = errno;
    return -1;
  }
  return 0;
}

int archive_close(voidpf, voidpf) {
  return 0;  // the descriptor belongs to ArchiveFile
}

int archive_error(voidpf, voidpf stream) {
  return static_cast<ArchiveFile*>(stream)->saved_errno;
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

UploadError larger_than_4gib() {
  return UploadError::validation_error(
      "ZIP書き込みに失敗: unsupported Zip archive: larger than 4 GiB");
}

UploadError entry_too_large() {
  return UploadError::validation_error("ZIP書き込みに失敗: Large file option has not been set");
}

// Refuses, before anything is written, what only the large-file option could hold. The limit is
// per entry: deflate shrinks most data, so sources larger in sum may still fit, and an archive
// that grows too large fails on its offsets while it is written. The sizes are the paths' as they
// are now (links followed); nothing is opened here.
std::expected<void, UploadError> check_zip32_limits(
    const std::vector<std::filesystem::path>& sources) {
  if (sources.size() > kMaxZipEntries) {
    return std::unexpected(UploadError::validation_error(
        "ZIP書き込みに失敗: unsupported Zip archive: more than 65535 entries"));
  }
  for (const auto& source : sources) {
    struct stat status {};
    // A source that cannot be looked at fails at its turn, with its own error.
    if (::stat(source.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
    if (static_cast<std::uint64_t>(status.st_size) > kMaxZipEntryBytes) {
      return std::unexpected(entry_too_large());
    }
  }
  return {};
}

UploadError source_error(const std::filesystem::path& source, std::string_view error) {
  return UploadError::file_read_error(path_text(source) + ": " + std::string(error));
}

// Adds one source as the next entry. The error is already the item's error.
std::expected<void, UploadError> add_source(ZipArchive& archive, const ArchiveFile& file_on_disk,
                                            const std::filesystem::path& source,
                                            std::uint64_t offset_limit) {
  if (file_on_disk.offset() >= offset_limit) return std::unexpected(larger_than_4gib());
  if (auto started = archive.start_entry(zip_entry_name(source)); !started) {
    return std::unexpected(
        UploadError::validation_error("ZIPエントリ追加に失敗: " + started.error()));
  }
  // Links are followed. The source is opened once, at its turn, and its kind and size come from
  // that descriptor, the one that is read. O_NONBLOCK keeps a FIFO from blocking the open;
  // anything but a regular file is refused below rather than read forever.
  const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::unexpected(source_error(source, errno_text(errno)));
  SourceFile file(fd);
  if (const int flags = ::fcntl(fd, F_GETFL);
      flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(source_error(source, errno_text(errno)));
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::unexpected(source_error(source, errno_text(errno)));
  if (S_ISDIR(status.st_mode)) return std::unexpected(source_error(source, errno_text(EISDIR)));
  if (!S_ISREG(status.st_mode)) return std::unexpected(source_error(source, "not a regular file"));

  if (static_cast<std::uint64_t>(status.st_size) > kMaxZipEntryBytes) {
    return std::unexpected(entry_too_large());
  }
  // Exactly the size the descriptor gave, then nothing more: a file that changes while it is read
  // fails the archive instead of going out cut short or spliced.
  const auto expected = static_cast<std::uint64_t>(status.st_size);
  const auto changed = [&] { return source_error(source, "the file changed while it was read"); };
  std::array<char, kReadPieceBytes> buffer;
  std::uint64_t total = 0;
  for (;;) {
    const std::size_t wanted =
        total < expected
            ? static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), expected - total))
            : 1;
    const ssize_t n = ::read(fd, buffer.data(), wanted);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(source_error(source, errno_text(errno)));
    }
    if (n == 0) {
      if (total != expected) return std::unexpected(changed());
      break;
    }
    if (total >= expected) return std::unexpected(changed());
    total += static_cast<std::uint64_t>(n);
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
  // On the systems where most recipients extract, a backslash separates folders.
  std::string name = path_final_component(source).value_or("file");
  std::ranges::replace(name, '\\', '_');
  return name;
}

std::expected<std::filesystem::path, UploadError> write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources) {
  return detail::write_zip_archive_blocking(std::move(archive_path), std::move(sources),
                                            kZip32Limit);
}

std::expected<std::filesystem::path, UploadError> detail::write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources,
    std::uint64_t offset_limit) {
  if (auto fits = check_zip32_limits(sources); !fits) return std::unexpected(fits.error());
  ArchiveFile file_on_disk;
  file_on_disk.fd = ::open(archive_path.c_str(),
                           O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (file_on_disk.fd < 0) {
    return std::unexpected(
        UploadError::validation_error("ZIPファイル作成に失敗: " + errno_text(errno)));
  }
  zlib_filefunc64_def hooks{};
  hooks.zopen64_file = archive_open;
  hooks.zread_file = archive_read;
  hooks.zwrite_file = archive_write;
  hooks.ztell64_file = archive_tell;
  hooks.zseek64_file = archive_seek;
  hooks.zclose_file = archive_close;
  hooks.zerror_file = archive_error;
  hooks.opaque = &file_on_disk;
  errno = 0;
  zipFile file = zipOpen2_64(archive_path.c_str(), APPEND_STATUS_CREATE, nullptr, &hooks);
  if (file == nullptr) {
    return std::unexpected(UploadError::validation_error("ZIPファイル作成に失敗: " +
                                                         errno_text(errno != 0 ? errno : EIO)));
  }
  ZipArchive archive(file);
  for (const auto& source : sources) {
    if (auto added = add_source(archive, file_on_disk, source, offset_limit); !added) {
      return std::unexpected(added.error());
    }
  }
  // The central directory too must start below 4 GiB.
  if (file_on_disk.offset() >= offset_limit) return std::unexpected(larger_than_4gib());
  if (auto finished = archive.finish(); !finished) {
    return std::unexpected(UploadError::validation_error("ZIP完了に失敗: " + finished.error()));
  }
  return archive_path;
}

}  // namespace pelmora_desktop::upload
