/*
 * Carries the updater's two kinds of request over the program's HTTP client, turning its answers
 * and errors into the transport's own types. Each method passes the shared client and its limits
 * by value to a free coroutine, so a running request does not depend on the transport object. The
 * HTTP status is passed on unjudged; that is left to the updater.
 */
#include "src/host/updater/http_update_transport.h"

#include <utility>

#include "src/base/http/http_client.h"
#include "src/host/updater/detail/executable_updater.h"

namespace pelmora_desktop::host {

namespace {

// Keeps a stop asked for by the sink apart from a failed transfer; all other client errors become
// Transfer.
TransportError transport_error(http::HttpError error) {
  const auto code = error.code == http::HttpError::Code::Sink ? TransportError::Code::Sink
                                                              : TransportError::Code::Transfer;
  return TransportError{code, std::move(error.message)};
}

runtime::Task<std::expected<TransportAnswer, TransportError>> get_task(
    std::shared_ptr<http::HttpClient> client, std::string url, std::chrono::milliseconds limit) {
  http::Request request;
  request.url = std::move(url);
  // One limit on the whole request suits a small answer that is read in one go.
  request.timeout = limit;
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(transport_error(std::move(sent.error())));
  co_return TransportAnswer{sent->status, std::move(sent->body)};
}

runtime::Task<std::expected<int, TransportError>> get_streamed_task(
    std::shared_ptr<http::HttpClient> client, std::string url, PieceSink sink,
    http::LowestAverageSpeed pace) {
  http::Request request;
  request.url = std::move(url);
  // A minimum pace instead of a total time limit, so a large package is not cut off while it keeps
  // moving.
  request.lowest_average_speed = pace;
  // The client releases the sink before this task resumes.
  request.chunk_sink = std::move(sink);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(transport_error(std::move(sent.error())));
  co_return sent->status;
}

}  // namespace

// With the 256 MiB maximum the pace is 268435456 / 7200 = 37282 bytes per second, rounded down by
// the integer division. Raising the maximum raises the speed asked of each connection.
UpdateTimeLimits update_time_limits() {
  constexpr std::chrono::seconds longest_package_download = std::chrono::hours(2);
  return {.manifest = std::chrono::seconds(30),
          .package_bytes_per_second = max_package_bytes / longest_package_download.count(),
          // Covers the connection and the server's first answer.
          .package_grace = std::chrono::seconds(30)};
}

std::expected<std::shared_ptr<HttpUpdateTransport>, std::string> HttpUpdateTransport::create(
    UpdateTimeLimits limits) {
  auto client = http::HttpClient::create();
  if (!client) return std::unexpected(std::move(client.error().message));
  // Uses new because the constructor is private and make_shared could not reach it.
  return std::shared_ptr<HttpUpdateTransport>(new HttpUpdateTransport(std::move(*client), limits));
}

runtime::Task<std::expected<TransportAnswer, TransportError>> HttpUpdateTransport::get(
    std::string url) {
  return get_task(client_, std::move(url), limits_.manifest);
}

runtime::Task<std::expected<int, TransportError>> HttpUpdateTransport::get_streamed(
    std::string url, PieceSink sink) {
  return get_streamed_task(
      client_, std::move(url), std::move(sink),
      {.bytes_per_second = limits_.package_bytes_per_second, .grace = limits_.package_grace});
}

}  // namespace pelmora_desktop::host
