#pragma once
// The log file: keeps one file and starts it afresh instead of letting it pass its size limit.
// Several processes (two instances of the program) may write one file: each write appends and
// then reads the size of the file itself; a write that went past the limit, or into a file that
// another process started afresh, is done again under a lock on the file's folder, which every
// rotation holds. Not thread-safe; the facility's sink serialises the calls of one process.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "src/base/log/log_error.h"

namespace pelmora_desktop::log {

class SizeLimitedFile {
 public:
  // Blocking. Creates the file's folder; a file that already holds max_bytes or more is deleted
  // and started afresh.
  static std::expected<SizeLimitedFile, LogError> open(std::filesystem::path path,
                                                       std::uint64_t max_bytes);

  SizeLimitedFile(SizeLimitedFile&& other) noexcept;
  SizeLimitedFile& operator=(SizeLimitedFile&& other) noexcept;
  ~SizeLimitedFile();

  // Blocking. When the file was not empty and the text takes it past max_bytes, the file is
  // deleted and started afresh with the text; the text is always written whole, even when it is
  // longer than max_bytes by itself. Nothing is buffered: the text is in the file when this
  // returns.
  std::expected<void, std::string> write(std::string_view text);

  const std::filesystem::path& path() const { return path_; }

 private:
  SizeLimitedFile(std::filesystem::path path, std::uint64_t max_bytes, int folder)
      : path_(std::move(path)), max_bytes_(max_bytes), folder_(folder) {}
  std::expected<void, std::string> write_all(std::string_view text);
  // Both run with the folder locked.
  std::expected<std::uint64_t, std::string> follow_path();
  std::expected<void, std::string> start_afresh();
  std::string failure(std::string_view what) const;

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  int folder_ = -1;  // the lock that every writer of the file takes
  int file_ = -1;
};

}  // namespace pelmora_desktop::log
