#include "src/base/log/size_limited_file.h"

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace pelmora_desktop::log {

std::expected<SizeLimitedFile, std::string> SizeLimitedFile::open(std::filesystem::path path,
                                                                  std::uint64_t max_bytes) {
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return std::unexpected(fmt::format("failed to create log folder {}: {}",
                                         path.parent_path().string(), ec.message()));
    }
  }
  SizeLimitedFile file(std::move(path), max_bytes);
  const auto existing = std::filesystem::file_size(file.path_, ec);
  const auto opened = (!ec && existing >= max_bytes) ? file.open_fresh() : file.open_append();
  if (!opened) return std::unexpected(opened.error());
  return file;
}

std::expected<void, std::string> SizeLimitedFile::write(std::string_view text) {
  if (size_ > 0 && size_ + text.size() > max_bytes_) {
    if (auto fresh = open_fresh(); !fresh) return fresh;
  }
  if (!file_) {
    // An earlier start afresh failed; try again rather than stay silent for good.
    if (auto reopened = open_append(); !reopened) return reopened;
  }
  if (std::fwrite(text.data(), 1, text.size(), file_.get()) != text.size() ||
      std::fflush(file_.get()) != 0) {
    return std::unexpected(
        fmt::format("failed to write log file {}: {}", path_.string(), std::strerror(errno)));
  }
  size_ += text.size();
  return {};
}

void SizeLimitedFile::flush() {
  if (file_) std::fflush(file_.get());
}

std::expected<void, std::string> SizeLimitedFile::open_fresh() {
  file_.reset();
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  // "w" also empties a file that could not be deleted; "e": an installer we start must not
  // inherit the descriptor.
  file_.reset(std::fopen(path_.c_str(), "wbe"));
  size_ = 0;
  if (!file_) {
    return std::unexpected(
        fmt::format("failed to open log file {}: {}", path_.string(), std::strerror(errno)));
  }
  return {};
}

std::expected<void, std::string> SizeLimitedFile::open_append() {
  file_.reset(std::fopen(path_.c_str(), "abe"));
  if (!file_) {
    return std::unexpected(
        fmt::format("failed to open log file {}: {}", path_.string(), std::strerror(errno)));
  }
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  size_ = ec ? 0 : size;
  return {};
}

}  // namespace pelmora_desktop::log
