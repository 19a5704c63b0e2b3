#include "src/upload/zip_writer.h"

#include <fcntl.h>
#include <minizip/zip.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>

#include "src/base/text/errno_text.h"
#include "src/upload/file_names.h"
#include "src/upload/zip_deflate.h"

namespace pelmora_desktop::upload {

namespace {

constexpr uLong kFixedDosDateTime = 0x00210000;  // 1980-01-01 00:00:00
constexpr uLong kUnixRegularFileMode = 0100644;
constexpr int kMadeByUnix = (3 << 8) | 20;
constexpr uLong kUtf8NameFlag = 1u << 11;

// The writer's own wording of a failed minizip call.
std::string zip_failure(int code, int saved_errno) {
  switch (code) {
    case ZIP_ERRNO:
      return "i/o error: " + base::errno_text(saved_errno != 0 ? saved_errno : EIO);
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
    if (entry_open_) zipCloseFileInZipRaw64(file_, 0, 0);
    if (file_ != nullptr) zipClose(file_, nullptr);
  }

  // The entry's data comes already deflated (raw): minizip writes it as it is.
  std::expected<void, std::string> start_entry(const std::string& name) {
    if (!names_.insert(name).second)
      return std::unexpected("invalid Zip archive: Duplicate filename");
    zip_fileinfo info{};
    info.dosDate = kFixedDosDateTime;
    info.external_fa = kUnixRegularFileMode << 16;
    const uLong flags = is_ascii(name) ? 0 : kUtf8NameFlag;
    errno = 0;
    const int rc = zipOpenNewFileInZip4_64(
        file_, name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, Z_DEFLATED, 6, /*raw=*/1,
        -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix, flags, /*zip64=*/0);
    if (rc != ZIP_OK) return std::unexpected(zip_failure(rc, errno));
    entry_open_ = true;
    return {};
  }

  std::expected<void, std::string> write(const unsigned char* data, std::size_t size) {
    errno = 0;
    const int rc = zipWriteInFileInZip(file_, data, static_cast<unsigned>(size));
    if (rc != ZIP_OK) return std::unexpected(zip_failure(rc, errno));
    return {};
  }

  std::expected<void, std::string> close_entry(std::uint64_t size, std::uint32_t crc) {
    entry_open_ = false;
    errno = 0;
    const int rc = zipCloseFileInZipRaw64(file_, size, crc);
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
  SourceFile() = default;
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(const SourceFile&) = delete;
  SourceFile& operator=(const SourceFile&) = delete;
  SourceFile& operator=(SourceFile&& other) noexcept {
    close();
    fd_ = std::exchange(other.fd_, -1);
    return *this;
  }
  ~SourceFile() { close(); }
  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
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

UploadError deflate_error(int status) {
  return UploadError::validation_error(
      "ZIP書き込みに失敗: " + (status == Z_MEM_ERROR ? "i/o error: " + base::errno_text(ENOMEM)
                                                     : zip_failure(ZIP_INTERNALERROR, 0)));
}

// One step of the archive in entry order: the next block of an entry's data, or the failure met
// at that point (the writing stops there).
struct Slot {
  std::size_t source = 0;
  bool first = false;  // the entry's first slot: the entry starts here
  std::optional<UploadError> error;
  detail::DeflateBlock block;
};

// Reads the sources in order, a block at a time, ahead of the writing. Links are followed. Each
// source is opened once, at its turn, and its kind and size come from that descriptor, the one
// that is read; it is read for exactly that size, then nothing more, and after that its size and
// its modification and status-change times must still be those seen at the open: a file that
// changes while it is read fails the archive instead of going out cut short or spliced, also when
// its size stays (rewritten in place, a hole punched).
class SourceReader {
 public:
  explicit SourceReader(const std::vector<std::filesystem::path>& sources) : sources_(sources) {}

  // Fills `slot` with the next step; false when there is none. After a failure there is none.
  bool next(Slot& slot) {
    if (failed_ || (!file_.is_open() && next_source_ == sources_.size())) return false;
    slot.error.reset();
    slot.first = !file_.is_open();
    slot.source = slot.first ? next_source_++ : next_source_ - 1;
    if (slot.first) {
      if (auto opened = open_source(sources_[slot.source]); !opened) {
        return fail(slot, std::move(opened.error()));
      }
    }
    const auto& source = sources_[slot.source];
    const auto want = static_cast<std::size_t>(
        std::min<std::uint64_t>(detail::kDeflateBlockBytes, size_ - read_));
    auto& block = slot.block;
    block.dictionary_size = read_ > 0 ? detail::kDeflateWindowBytes : 0;
    block.buffer.resize(detail::kDeflateWindowBytes + detail::kDeflateBlockBytes);
    if (block.dictionary_size > 0) std::ranges::copy(tail_, block.buffer.begin());
    unsigned char* data = block.buffer.data() + block.dictionary_size;
    for (std::size_t got = 0; got < want;) {
      const ssize_t n = ::read(file_.fd(), data + got, want - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(slot, source_error(source, base::errno_text(errno)));
      if (n == 0) return fail(slot, changed(source));
      got += static_cast<std::size_t>(n);
    }
    block.data_size = want;
    read_ += want;
    block.last = read_ == size_;
    if (block.last) {
      char extra = 0;
      ssize_t n = 0;
      do {
        n = ::read(file_.fd(), &extra, 1);
      } while (n < 0 && errno == EINTR);
      if (n < 0) return fail(slot, source_error(source, base::errno_text(errno)));
      if (n > 0) return fail(slot, changed(source));
      struct stat now {};
      if (::fstat(file_.fd(), &now) != 0) {
        return fail(slot, source_error(source, base::errno_text(errno)));
      }
      if (!same_version(opened_, now)) return fail(slot, changed(source));
      file_.close();
    } else {
      // The next block refers back to this one's end: keep it, this buffer may be reused first.
      std::copy(data + want - detail::kDeflateWindowBytes, data + want, tail_.begin());
    }
    return true;
  }

 private:
  // Any write, truncation or hole punched moves the modification time and the status-change time;
  // the latter cannot be set back, so a writer that restores the former is seen too.
  static bool same_version(const struct stat& before, const struct stat& after) {
    const auto same_time = [](const timespec& a, const timespec& b) {
      return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    return before.st_size == after.st_size && same_time(before.st_mtim, after.st_mtim) &&
           same_time(before.st_ctim, after.st_ctim);
  }

  static UploadError changed(const std::filesystem::path& source) {
    return source_error(source, "the file changed while it was read");
  }

  bool fail(Slot& slot, UploadError error) {
    slot.error = std::move(error);
    failed_ = true;
    file_.close();
    return true;
  }

  std::expected<void, UploadError> open_source(const std::filesystem::path& source) {
    // O_NONBLOCK keeps a FIFO from blocking the open; anything but a regular file is refused
    // below rather than read forever.
    const int fd = ::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return std::unexpected(source_error(source, base::errno_text(errno)));
    SourceFile file(fd);
    if (const int flags = ::fcntl(fd, F_GETFL);
        flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
      return std::unexpected(source_error(source, base::errno_text(errno)));
    }
    struct stat status {};
    if (::fstat(fd, &status) != 0)
      return std::unexpected(source_error(source, base::errno_text(errno)));
    if (S_ISDIR(status.st_mode))
      return std::unexpected(source_error(source, base::errno_text(EISDIR)));
    if (!S_ISREG(status.st_mode)) {
      return std::unexpected(source_error(source, "not a regular file"));
    }
    if (static_cast<std::uint64_t>(status.st_size) > kMaxZipEntryBytes) {
      return std::unexpected(entry_too_large());
    }
    file_ = std::move(file);
    opened_ = status;
    size_ = static_cast<std::uint64_t>(status.st_size);
    read_ = 0;
    return {};
  }

  const std::vector<std::filesystem::path>& sources_;
  std::size_t next_source_ = 0;
  SourceFile file_;        // the source being read
  struct stat opened_ {};  // as it was at the open
  std::uint64_t size_ = 0;
  std::uint64_t read_ = 0;
  std::array<unsigned char, detail::kDeflateWindowBytes> tail_{};
  bool failed_ = false;
};

// Writes the slots into the archive in order while the blocks after them compress.
class EntryWriter {
 public:
  EntryWriter(ZipArchive& archive, const ArchiveFile& file_on_disk,
              const std::vector<std::filesystem::path>& sources, std::uint64_t offset_limit)
      : archive_(archive),
        file_on_disk_(file_on_disk),
        sources_(sources),
        offset_limit_(offset_limit) {}

  // The error is already the item's error.
  std::expected<void, UploadError> write(const Slot& slot) {
    if (slot.first) {
      if (file_on_disk_.offset() >= offset_limit_) return std::unexpected(larger_than_4gib());
      if (auto started = archive_.start_entry(zip_entry_name(sources_[slot.source])); !started) {
        return std::unexpected(
            UploadError::validation_error("ZIPエントリ追加に失敗: " + started.error()));
      }
      size_ = 0;
      crc_ = 0;
    }
    if (slot.error) return std::unexpected(*slot.error);
    const auto& block = slot.block;
    if (block.status != Z_OK) return std::unexpected(deflate_error(block.status));
    if (auto written = archive_.write(block.output.data(), block.output.size()); !written) {
      return std::unexpected(
          UploadError::validation_error("ZIP書き込みに失敗: " + written.error()));
    }
    crc_ = static_cast<std::uint32_t>(
        crc32_combine(crc_, block.crc, static_cast<z_off_t>(block.data_size)));
    size_ += block.data_size;
    if (block.last) {
      if (auto closed = archive_.close_entry(size_, crc_); !closed) {
        return std::unexpected(
            UploadError::validation_error("ZIP書き込みに失敗: " + closed.error()));
      }
    }
    return {};
  }

 private:
  ZipArchive& archive_;
  const ArchiveFile& file_on_disk_;
  const std::vector<std::filesystem::path>& sources_;
  std::uint64_t offset_limit_;
  std::uint64_t size_ = 0;
  std::uint32_t crc_ = 0;
};

// Reads ahead by up to two blocks per compressing thread; the archive is written in entry order
// by this thread. Buffers are reused, so memory stays the same whatever the sources' size.
std::expected<void, UploadError> add_sources(ZipArchive& archive, const ArchiveFile& file_on_disk,
                                             const std::vector<std::filesystem::path>& sources,
                                             std::uint64_t offset_limit, unsigned threads) {
  SourceReader reader(sources);
  EntryWriter writer(archive, file_on_disk, sources, offset_limit);
  std::deque<std::unique_ptr<Slot>> in_flight;
  std::vector<std::unique_ptr<Slot>> spare;
  // Declared last: its threads are joined before the slots they work on go.
  detail::DeflateWorkers workers(threads);
  const std::size_t window = std::max(1u, 2 * workers.threads());
  for (;;) {
    while (in_flight.size() < window) {
      std::unique_ptr<Slot> slot;
      if (spare.empty()) {
        slot = std::make_unique<Slot>();
      } else {
        slot = std::move(spare.back());
        spare.pop_back();
      }
      if (!reader.next(*slot)) {
        spare.push_back(std::move(slot));
        break;
      }
      if (!slot->error) workers.submit(slot->block);
      in_flight.push_back(std::move(slot));
    }
    if (in_flight.empty()) return {};
    std::unique_ptr<Slot> slot = std::move(in_flight.front());
    in_flight.pop_front();
    if (!slot->error) workers.wait(slot->block);
    if (auto written = writer.write(*slot); !written) return written;
    spare.push_back(std::move(slot));
  }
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
  return detail::write_zip_archive_blocking(std::move(archive_path), std::move(sources), {});
}

std::expected<std::filesystem::path, UploadError> detail::write_zip_archive_blocking(
    std::filesystem::path archive_path, std::vector<std::filesystem::path> sources,
    ZipWriteOptions options) {
  if (auto fits = check_zip32_limits(sources); !fits) return std::unexpected(fits.error());
  ArchiveFile file_on_disk;
  file_on_disk.fd = ::open(archive_path.c_str(),
                           O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600);
  if (file_on_disk.fd < 0) {
    return std::unexpected(
        UploadError::validation_error("ZIPファイル作成に失敗: " + base::errno_text(errno)));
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
    return std::unexpected(UploadError::validation_error(
        "ZIPファイル作成に失敗: " + base::errno_text(errno != 0 ? errno : EIO)));
  }
  ZipArchive archive(file);
  const unsigned threads =
      options.deflate_threads.value_or(detail::deflate_threads_for_this_machine());
  if (auto added = add_sources(archive, file_on_disk, sources, options.offset_limit, threads);
      !added) {
    return std::unexpected(added.error());
  }
  // The central directory too must start below 4 GiB.
  if (file_on_disk.offset() >= options.offset_limit) return std::unexpected(larger_than_4gib());
  if (auto finished = archive.finish(); !finished) {
    return std::unexpected(UploadError::validation_error("ZIP完了に失敗: " + finished.error()));
  }
  return archive_path;
}

}  // namespace pelmora_desktop::upload
