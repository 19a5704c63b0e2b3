/*
 * Replaces an executable by writing the new bytes to a temporary file beside it and renaming that
 * file over the target. A caller runs create, then write as often as needed, then commit;
 * discarding or destroying the object before a successful commit unlinks the temporary file. The
 * directory descriptor opened in create serves the later stat, rename and unlink calls, so they
 * keep acting in that directory even if its path changes. remove_stale clears what a process that
 * died midway left behind.
 */
#include "src/host/updater/detail/staged_executable.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "src/base/random/random.h"

namespace pelmora_desktop::host {
namespace {

std::string system_error() {
  return std::strerror(errno);
}

// Counted in hex digits, two per random byte, so 8 bytes give 16 digits. remove_stale matches
// exactly this length.
constexpr std::size_t suffix_length = 16;

// Shared by create and remove_stale so that the names made and the names swept agree: "app" gives
// ".app.update-".
std::string temporary_prefix(const std::string& target_name) {
  return "." + target_name + ".update-";
}

std::string random_suffix() {
  std::uint8_t bytes[suffix_length / 2];
  base::random_bytes(bytes);
  std::string text;
  for (std::uint8_t b : bytes) text += fmt::format("{:02x}", b);
  return text;
}

}  // namespace

std::expected<std::unique_ptr<StagedExecutable>, std::string> StagedExecutable::create(
    const std::filesystem::path& target) {
  std::unique_ptr<StagedExecutable> staged(new StagedExecutable());
  std::filesystem::path directory = target.parent_path();
  // A bare file name such as "app" has an empty parent path, which open would reject.
  if (directory.empty()) directory = ".";
  staged->target_ = target;
  staged->target_name_ = target.filename().string();
  if (staged->target_name_.empty()) {
    return std::unexpected(fmt::format("the install target {} names no file", target.string()));
  }
  staged->dir_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (staged->dir_fd_ < 0) {
    return std::unexpected(
        fmt::format("cannot open the directory {}: {}", directory.string(), system_error()));
  }
  // A fresh random name each try; O_EXCL and O_NOFOLLOW make sure the file is our own new one.
  for (int attempt = 0; attempt < 8 && staged->fd_ < 0; ++attempt) {
    staged->name_ = temporary_prefix(staged->target_name_) + random_suffix();
    // Not executable until verified and committed.
    staged->fd_ = ::openat(staged->dir_fd_, staged->name_.c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // Only a name that is already taken is worth another try with a new suffix; other errors would
    // just repeat.
    if (staged->fd_ < 0 && errno != EEXIST) break;
  }
  if (staged->fd_ < 0) {
    return std::unexpected(fmt::format("cannot create a temporary file in {}: {}",
                                       directory.string(), system_error()));
  }
  staged->path_ = directory / staged->name_;
  return staged;
}

void StagedExecutable::remove_stale(const std::filesystem::path& target, std::chrono::seconds age) {
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";
  const std::string prefix = temporary_prefix(target.filename().string());
  const int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  // closedir closes the duplicate; dir_fd stays for the checks below.
  DIR* listing = ::fdopendir(::dup(dir_fd));
  if (listing == nullptr) {
    ::close(dir_fd);
    return;
  }
  const std::time_t now = std::time(nullptr);
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    // Accepts only the shape create makes. For the target "app" that is the 12 characters of
    // ".app.update-" plus 16 lowercase hex digits, 28 in all; ".app.update-notes" is passed over.
    if (!name.starts_with(prefix) || name.size() != prefix.size() + suffix_length ||
        !std::ranges::all_of(name.substr(prefix.size()), [](char c) {
          return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        })) {
      continue;
    }
    struct stat st {};
    if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // The age limit spares the file of an update still being written, whose modification time
    // moves with its writes. With an age of 3600, a file 3600 seconds old stays and one of 3601
    // goes. A symbolic link is not followed above and so fails the regular-file test.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && now - st.st_mtime > age.count()) {
      ::unlinkat(dir_fd, entry->d_name, 0);
    }
  }
  ::closedir(listing);
  ::close(dir_fd);
}

StagedExecutable::~StagedExecutable() {
  discard();
}

// Runs from commit and again from the destructor; the descriptors set to -1 turn the second call
// into a no-op. The directory descriptor is closed last because the unlink needs it.
void StagedExecutable::discard() {
  if (fd_ >= 0) {
    if (!committed_) ::unlinkat(dir_fd_, name_.c_str(), 0);
    ::close(fd_);
    fd_ = -1;
  }
  if (dir_fd_ >= 0) ::close(dir_fd_);
  dir_fd_ = -1;
}

std::expected<void, std::string> StagedExecutable::write(std::span<const char> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      // A signal came before any byte was written, so the same span is offered again.
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("cannot write the update to {}: {}", path_.string(), system_error()));
    }
    // The kernel may take fewer bytes than offered: if it takes 4096 of 10000, the next turn
    // offers the remaining 5904.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, std::string> StagedExecutable::commit() {
  auto failed = [&](std::string_view what) {
    return std::unexpected(fmt::format("cannot install the update over {}: {} failed: {}",
                                       target_.string(), what, system_error()));
  };
  // The contents must reach the disk before the rename, or a crash could leave the target's name
  // on an incomplete file.
  if (::fsync(fd_) != 0) return failed("fsync");
  if (::fchmod(fd_, 0755) != 0) return failed("chmod");
  // Only what was verified through this descriptor may be installed: the name must still be it.
  struct stat ours {};
  struct stat named {};
  if (::fstat(fd_, &ours) != 0) return failed("stat");
  if (::fstatat(dir_fd_, name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) return failed("stat");
  // An inode number is unique only within its device, so both must match.
  if (ours.st_dev != named.st_dev || ours.st_ino != named.st_ino) {
    return std::unexpected(fmt::format("cannot install the update over {}: {} was replaced",
                                       target_.string(), path_.string()));
  }
  // Both names lie in one directory, so the rename is atomic: whoever opens the target finds the
  // old file or the complete new one.
  if (::renameat(dir_fd_, name_.c_str(), dir_fd_, target_name_.c_str()) != 0) {
    return failed("rename");
  }
  // Must precede discard, which would otherwise try to unlink the temporary name.
  committed_ = true;
  // The rename itself reaches the disk with the directory; the new file is in place either way.
  ::fsync(dir_fd_);
  // While a descriptor open for writing lives, the kernel refuses to start the file (ETXTBSY),
  // and the restart may come before the last holder of this object lets go.
  discard();
  return {};
}

}  // namespace pelmora_desktop::host
