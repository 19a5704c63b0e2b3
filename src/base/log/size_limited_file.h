#pragma once
// The log file: keeps one file and starts it afresh instead of letting it pass its size limit.
// Not thread-safe; the facility's sink serialises all calls.

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace pelmora_desktop::log {

class SizeLimitedFile {
 public:
  // Blocking. Creates the file's folder; a file that already holds max_bytes or more is deleted
  // and started afresh.
  static std::expected<SizeLimitedFile, std::string> open(std::filesystem::path path,
                                                          std::uint64_t max_bytes);

  // Blocking. When the file is not empty and the text would take it past max_bytes, the file is
  // deleted and started afresh first; the text is always written whole, even when it is longer
  // than max_bytes by itself.
  std::expected<void, std::string> write(std::string_view text);
  void flush();

  std::uint64_t size() const { return size_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  struct Closer {
    void operator()(std::FILE* file) const { std::fclose(file); }
  };
  SizeLimitedFile(std::filesystem::path path, std::uint64_t max_bytes)
      : path_(std::move(path)), max_bytes_(max_bytes) {}
  std::expected<void, std::string> open_fresh();
  std::expected<void, std::string> open_append();

  std::filesystem::path path_;
  std::uint64_t max_bytes_;
  std::unique_ptr<std::FILE, Closer> file_;
  std::uint64_t size_ = 0;
};

}  // namespace pelmora_desktop::log
