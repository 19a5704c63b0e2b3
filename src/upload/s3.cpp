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
#include "src/base/text/errno_text.h"
#include "src/base/text/excerpt.h"
#include "src/base/text/utf8.h"
#include "src/upload/file_names.h"

namespace pelmora_desktop::upload {

namespace {

using http::HttpClient;
using runtime::Task;

// Query values at least this long are kept out of messages (signatures, credentials, tokens).
constexpr std::size_t kHiddenValueMin = 6;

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

// Blocking: runs on the runtime's blocking pool. The file is opened once and only ever read
// through this descriptor, so what is sent is what was opened: O_NOFOLLOW refuses a link swapped
// in since the coordinator's check, and O_NONBLOCK keeps a FIFO from holding the pool thread until
// a writer appears (the metadata step then refuses anything but a regular file). O_NOFOLLOW
// guards the last component only; a parent folder swapped for a link shows as another device and
// inode than the check saw. Links among the parents as such stay allowed: a user's folders may
// live on another disk.
std::expected<std::shared_ptr<OpenFile>, std::string> open_for_reading_blocking(
    const LocalFile& local) {
  int fd = ::open(local.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    return std::unexpected(base::errno_text(errno));
  }
  auto file = std::make_shared<OpenFile>(fd);
  if (local.identity) {
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      return std::unexpected(base::errno_text(errno));
    }
    const FileIdentity opened{static_cast<std::uint64_t>(status.st_dev),
                              static_cast<std::uint64_t>(status.st_ino)};
    if (opened != *local.identity) {
      return std::unexpected(std::string("the path no longer names the file that was checked"));
    }
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0) {
    return std::unexpected(base::errno_text(errno));
  }
  return file;
}

// Blocking: runs on the runtime's blocking pool.
std::expected<std::uint64_t, std::string> file_length_blocking(const OpenFile& file) {
  struct stat status {};
  if (::fstat(file.fd(), &status) != 0) {
    return std::unexpected(base::errno_text(errno));
  }
  // A pipe or device has no length to promise in Content-Length.
  if (!S_ISREG(status.st_mode)) {
    return std::unexpected(std::string("not a regular file"));
  }
  return static_cast<std::uint64_t>(status.st_size);
}

// Reads the next piece as the HTTP client asks, as much as its buffer holds in one read: fewer,
// larger reads keep the transfer at wire speed. Runs on the client's transfer thread (not a
// runtime worker). A file that shrinks after its length was read ends the transfer as a failure
// instead of leaving the storage waiting for the promised bytes.
http::BodySource file_body(std::shared_ptr<OpenFile> file, std::uint64_t length) {
  return [file = std::move(file), length, offset = std::uint64_t{0}](
             std::span<char> buffer) mutable -> std::expected<std::size_t, std::string> {
    auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), length - offset));
    if (wanted == 0) {
      return 0;
    }
    for (;;) {
      auto n = ::read(file->fd(), buffer.data(), wanted);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0) {
        return std::unexpected(fmt::format("failed to read the file: {}", base::errno_text(errno)));
      }
      if (n == 0) {
        return std::unexpected(fmt::format("the file ended after {} of {} bytes", offset, length));
      }
      offset += static_cast<std::uint64_t>(n);
      return static_cast<std::size_t>(n);
    }
  };
}

// The presigned URL carries its authority in its query: no part of it may reach a message, even
// if the HTTP client's text ever quoted it.
std::string without_url_secrets(std::string text, std::string_view url) {
  auto hide = [&text](std::string_view secret) {
    if (secret.empty()) return;
    for (auto at = text.find(secret); at != std::string::npos; at = text.find(secret, at + 3)) {
      text.replace(at, secret.size(), "\xE2\x80\xA6");
    }
  };
  hide(url);
  const auto question = url.find('?');
  if (question == std::string_view::npos) return text;
  const std::string_view query = url.substr(question + 1, url.find('#', question) - question - 1);
  hide(query);
  for (std::size_t start = 0; start <= query.size();) {
    const auto end = std::min(query.find('&', start), query.size());
    const auto parameter = query.substr(start, end - start);
    // Short values ("1", "true") say nothing and would blank out ordinary words.
    if (const auto equals = parameter.find('=');
        equals != std::string_view::npos && parameter.size() - equals - 1 >= kHiddenValueMin) {
      hide(parameter.substr(equals + 1));
    }
    start = end + 1;
  }
  return text;
}

Task<std::expected<void, UploadError>> upload_task(std::string url, LocalFile local,
                                                   std::shared_ptr<HttpClient> http_client,
                                                   http::HttpVersion version) {
  const std::filesystem::path path = local.path;
  // Jobs are named before co_await: g++ 12 destroys a temporary built inside a co_await
  // expression twice (a lambda's captures included).
  auto open_job = runtime::run_blocking([local] { return open_for_reading_blocking(local); });
  auto opened = co_await std::move(open_job);
  if (!opened || !*opened) {
    auto cause = opened ? opened->error() : opened.error().message;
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
  request.url = url;
  request.headers = {{"Content-Type", std::string(content_type_for_file(path))},
                     {"Content-Length", std::to_string(size)}};
  request.body_source = file_body(std::move(file), size);
  request.body_length = size;
  request.response_body = http::ResponseBody::Skip;
  request.http_version = version;
  auto sent = co_await http_client->send(std::move(request));
  // The status decides alone, as soon as its header block has arrived.
  const int status = sent ? sent->status : sent.error().status;
  if (status == 0) {
    co_return std::unexpected(UploadError::s3_upload_failed(
        "failed to upload to S3: " +
        without_url_secrets(base::excerpt(sent.error().message), url)));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        UploadError::s3_upload_failed("s3 upload failed with status " + http::status_text(status)));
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
  if (!base::is_utf8(extension)) {
    return "application/octet-stream";
  }
  std::ranges::transform(extension, extension.begin(), [](char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  });
  return content_type_for_path(extension);
}

std::expected<std::shared_ptr<PresignedS3Uploader>, http::HttpError> PresignedS3Uploader::create(
    http::Limits limits, http::HttpVersion version) {
  auto http_client = HttpClient::create(limits);
  if (!http_client) {
    return std::unexpected(std::move(http_client.error()));
  }
  return std::shared_ptr<PresignedS3Uploader>(
      new PresignedS3Uploader(std::move(*http_client), version));
}

PresignedS3Uploader::PresignedS3Uploader(std::shared_ptr<HttpClient> http_client,
                                         http::HttpVersion version)
    : http_client_(std::move(http_client)), version_(version) {}

Task<std::expected<void, UploadError>> PresignedS3Uploader::upload(std::string presigned_url,
                                                                   LocalFile file) {
  return upload_task(std::move(presigned_url), std::move(file), http_client_, version_);
}

}  // namespace pelmora_desktop::upload
