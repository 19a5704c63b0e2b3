/*
 * Keeps a session id in a small file and tells a regular file from anything else at that path. The
 * path can change between a check and a later open, so the read checks the type again on the
 * descriptor it opened. Reading gives an empty string on failure, while writing and removing
 * return the system's error text.
 */
#include "src/telemetry/detail/session_marker.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include "src/base/text/errno_text.h"
#include "src/base/text/utf8.h"

namespace pelmora_desktop::telemetry::detail {
namespace {

// Sole owner of a descriptor; a negative one, from a failed open, is held but not closed.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }
  // Closes now, so that a failed close can be reported.
  int close() {
    const int result = ::close(fd_);
    // Cleared even when the close failed, so that the destructor cannot close a number that
    // another thread may have been given since.
    fd_ = -1;
    return result;
  }

 private:
  int fd_;
};

}  // namespace

MarkerKind marker_kind(const std::filesystem::path& path) {
  struct stat status {};
  // lstat looks at the link itself, so a link to a regular file counts as Other.
  if (::lstat(path.c_str(), &status) != 0) return MarkerKind::Nothing;
  return S_ISREG(status.st_mode) ? MarkerKind::RegularFile : MarkerKind::Other;
}

std::string read_marker(const std::filesystem::path& path) {
  // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK lets the open of a FIFO return at
  // once, so that the type check below can turn it down.
  FileDescriptor file(
      ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK));
  if (file.get() < 0) return {};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) return {};
  std::string content;
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return {};
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
    // The size seen at open may have grown since.
    if (content.size() > max_marker_bytes) return {};
  }
  if (!base::is_utf8(content)) return {};
  return content;
}

void discard_marker(const std::filesystem::path& path) {
  ::unlink(path.c_str());
}

std::expected<void, std::string> write_marker(const std::filesystem::path& path,
                                              std::string_view session_id) {
  // O_TRUNC drops the old content first, so a shorter id leaves no tail of a longer one.
  FileDescriptor file(
      ::open(path.c_str(),
             O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0644));
  if (file.get() < 0) return std::unexpected(base::errno_text(errno));
  while (!session_id.empty()) {
    const ssize_t written = ::write(file.get(), session_id.data(), session_id.size());
    if (written < 0 && errno == EINTR) continue;
    if (written < 0) return std::unexpected(base::errno_text(errno));
    // A write that makes no progress would keep this loop running for ever, so it is reported as
    // an I/O error.
    if (written == 0) return std::unexpected(base::errno_text(EIO));
    // A write may take only part of the text; the next round continues with the rest.
    session_id.remove_prefix(static_cast<std::size_t>(written));
  }
  // Some file systems report a failed write only at close.
  if (file.close() != 0) return std::unexpected(base::errno_text(errno));
  return {};
}

std::expected<void, std::string> remove_marker(const std::filesystem::path& path) {
  // This check has to come first, because unlink would remove a link or a FIFO as readily as a
  // regular file.
  if (marker_kind(path) == MarkerKind::Other) return std::unexpected("not a regular file");
  if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(base::errno_text(errno));
}

}  // namespace pelmora_desktop::telemetry::detail
