#include "src/upload/s3.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "src/base/http/status_phrase.h"

namespace pelmora_desktop::upload {

namespace {

using http::HttpClient;
using runtime::Task;

// The file is handed to the HTTP client in pieces of at most this many bytes.
constexpr std::size_t piece_bytes = 4096;

// Length of the UTF-8 sequence that starts `text`, or 0 when it is not valid UTF-8.
std::size_t utf8_sequence_length(std::string_view text) {
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  auto continuation = [&](std::size_t i) { return i < text.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char lead = byte(0);
  if (lead < 0x80) {
    return 1;
  }
  if (lead >= 0xC2 && lead <= 0xDF) {
    return continuation(1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (!continuation(1) || !continuation(2)) {
      return 0;
    }
    // No overlong forms and no surrogates.
    if ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) > 0x9F)) {
      return 0;
    }
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) {
      return 0;
    }
    if ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) > 0x8F)) {
      return 0;
    }
    return 4;
  }
  return 0;
}

bool is_utf8(std::string_view text) {
  while (!text.empty()) {
    auto length = utf8_sequence_length(text);
    if (length == 0) {
      return false;
    }
    text.remove_prefix(length);
  }
  return true;
}

std::string system_text(int error) {
  return std::generic_category().message(error);
}

// Owns the descriptor; closed on every way out of the task, cancellation included.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  ~OpenFile() { ::close(fd_); }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Blocking: runs on the runtime's blocking pool. O_NONBLOCK keeps a FIFO from holding the pool
// thread until a writer appears; the metadata step then refuses anything but a regular file.
std::expected<std::shared_ptr<OpenFile>, int> open_for_reading_blocking(
    const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(errno);
  }
  auto file = std::make_shared<OpenFile>(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(errno);
  }
  return file;
}

// Blocking: runs on the runtime's blocking pool.
std::expected<std::uint64_t, std::string> file_length_blocking(const OpenFile& file) {
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) {
    return std::unexpected(system_text(errno));
  }
  // A pipe or device has no length to promise in Content-Length.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(std::string("not a regular file"));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

// Reads the next piece as the HTTP client asks. Runs on the client's transfer thread (not a
// runtime worker). A file that shrinks after its length was read ends the transfer as a failure
// instead of leaving the storage waiting for the promised bytes.
http::BodySource file_body(std::shared_ptr<OpenFile> file, std::uint64_t length) {
  return [file = std::move(file), length, offset = std::uint64_t{0}](
             std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
    auto wanted = std::min({buffer.size(), piece_bytes,
                            static_cast<std::size_t>(std::min<std::uint64_t>(
                                length - offset, std::uint64_t{SIZE_MAX}))});
    if (wanted == 0) {
      return 0;
    }
    for (;;) {
      auto n = ::read(file->fd(), buffer.data(), wanted);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::unexpected(fmt::format("failed to read the file: {}", system_text(errno)));
      }
      if (n == 0) {
        return std::unexpected(fmt::format("the file ended after {} of {} bytes", offset, length));
      }
      offset += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  };
}

Task<std::expected<void, UploadError>> upload_task(std::string url, std::filesystem::path path,
                                                   std::shared_ptr<HttpClient> http_client) {
  // Jobs are named before co_await: g++ 12 destroys a temporary built inside a co_await
  // expression twice (a lambda's captures included).
  auto open_job = runtime::run_blocking([path] { return open_for_reading_blocking(path); });
  auto opened = co_await std::move(open_job);
  if (!opened || !*opened) {
    auto cause = opened ? system_text(opened->error()) : opened.error().message;
    co_return std::unexpected(
        UploadError::file_read_error(fmt::format("failed to open {}: {}", path_text(path), cause)));
  }
  std::shared_ptr<OpenFile> file = std::move(**opened);
  auto length_job = runtime::run_blocking([file] { return file_length_blocking(*file); });
  auto length = co_await std::move(length_job);
  if (!length || !*length) {
    auto cause = length ? length->error() : length.error().message;
    co_return std::unexpected(UploadError::file_read_error(
        fmt::format("failed to read metadata for {}: {}", path_text(path), cause)));
  }
  std::uint64_t size = **length;
  http::Request request;
  request.method = http::Method::Put;
  request.url = std::move(url);
  request.headers = {{"Content-Type", std::string(content_type_for_file(path))},
                     {"Content-Length", std::to_string(size)}};
  request.body_source = file_body(std::move(file), size);
  request.body_length = size;
  request.response_body = http::ResponseBody::Discard;
  auto sent = co_await http_client->send(std::move(request));
  if (!sent) {
    co_return std::unexpected(
        UploadError::s3_upload_failed("failed to upload to S3: " + sent.error().message));
  }
  if (sent->status < 200 || sent->status > 299) {
    co_return std::unexpected(UploadError::s3_upload_failed("s3 upload failed with status " +
                                                            http::status_text(sent->status)));
  }
  co_return std::expected<void, UploadError>{};
}

}  // namespace

std::string_view content_type_for_path(std::string_view lower_extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> types{{
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"png", "image/png"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"mp4", "video/mp4"},
      {"pdf", "application/pdf"},
      {"zip", "application/zip"},
  }};
  for (const auto& [extension, type] : types) {
    if (extension == lower_extension) {
      return type;
    }
  }
  return "application/octet-stream";
}

std::string_view content_type_for_file(const std::filesystem::path& path) {
  const std::string name = path.filename().native();
  auto dot = name.rfind('.');
  // No dot, or only a leading one (".png"): no extension.
  if (dot == std::string::npos || dot == 0) {
    return "application/octet-stream";
  }
  std::string extension = name.substr(dot + 1);
  if (!is_utf8(extension)) {
    return "application/octet-stream";
  }
  std::ranges::transform(extension, extension.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return content_type_for_path(extension);
}

std::string path_text(const std::filesystem::path& path) {
  std::string_view raw = path.native();
  std::string text;
  text.reserve(raw.size());
  while (!raw.empty()) {
    auto length = utf8_sequence_length(raw);
    if (length == 0) {
      text += "\xEF\xBF\xBD";
      raw.remove_prefix(1);
    } else {
      text.append(raw.substr(0, length));
      raw.remove_prefix(length);
    }
  }
  return text;
}

std::expected<std::shared_ptr<PresignedS3Uploader>, http::HttpError> PresignedS3Uploader::create() {
  auto http_client = HttpClient::create();
  if (!http_client) {
    return std::unexpected(std::move(http_client.error()));
  }
  return std::shared_ptr<PresignedS3Uploader>(new PresignedS3Uploader(std::move(*http_client)));
}

PresignedS3Uploader::PresignedS3Uploader(std::shared_ptr<HttpClient> http_client)
    : http_client_(std::move(http_client)) {}

Task<std::expected<void, UploadError>> PresignedS3Uploader::upload(std::string presigned_url,
                                                                   std::filesystem::path path) {
  return upload_task(std::move(presigned_url), std::move(path), http_client_);
}

}  // namespace pelmora_desktop::upload
