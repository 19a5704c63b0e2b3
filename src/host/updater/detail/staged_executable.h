#pragma once
// A new executable being written beside the one it will replace: a private temporary file
// (created exclusively, mode 0600 until commit) in the target's own directory, so that the final
// rename stays on one file system. Removed unless committed. Every call blocks on the file system:
// use the blocking pool (write() may also run on a transfer thread). One thread at a time.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <string>

namespace pelmora_desktop::host {

class StagedExecutable {
 public:
  // Fails when the target's directory cannot be written (a system-wide install, for one).
  static std::expected<std::unique_ptr<StagedExecutable>, std::string> create(
      const std::filesystem::path& target);

  ~StagedExecutable();
  StagedExecutable(const StagedExecutable&) = delete;
  StagedExecutable& operator=(const StagedExecutable&) = delete;

  // Appends all of `bytes`.
  std::expected<void, std::string> write(std::span<const char> bytes);
  // The open file, for reading it back (pread) before commit().
  int descriptor() const { return fd_; }
  // Flushes the file to disk, makes it 0755 and renames it over the target, provided the
  // temporary name still names this very file. Closes the file once installed: the target can
  // then be started at once.
  std::expected<void, std::string> commit();

  // Removes the file now unless it was committed (the destructor does the same). A failure is
  // reported only after this, so no copy of the object still held elsewhere can leave the file
  // behind the report.
  void discard();

  const std::filesystem::path& path() const { return path_; }

  // Removes what a process that ended mid-update left beside `target`: this user's regular files
  // under the temporary names, untouched for longer than `age`. Live ones are written or
  // committed well within it. Blocking; failures are ignored.
  static void remove_stale(const std::filesystem::path& target, std::chrono::seconds age);

 private:
  StagedExecutable() = default;

  int dir_fd_ = -1;
  int fd_ = -1;
  std::string name_;         // of the temporary file, in the directory
  std::string target_name_;  // of the target, in the directory
  std::filesystem::path path_;
  std::filesystem::path target_;
  bool committed_ = false;
};

}  // namespace pelmora_desktop::host
