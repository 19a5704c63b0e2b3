#include "src/host/updater/http_update_transport.h"

#include <utility>

#include "src/base/http/http_client.h"

namespace pelmora_desktop::host {

namespace {

runtime::Task<std::expected<TransportAnswer, std::string>> get_task(
    std::shared_ptr<http::HttpClient> client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error().message));
  co_return TransportAnswer{sent->status, std::move(sent->body)};
}

runtime::Task<std::expected<int, std::string>> get_streamed_task(
    std::shared_ptr<http::HttpClient> client, std::string url, PieceSink sink) {
  http::Request request;
  request.url = std::move(url);
  // The client releases the sink before this task resumes.
  request.chunk_sink = std::move(sink);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error().message));
  co_return sent->status;
}

}  // namespace

std::expected<std::shared_ptr<HttpUpdateTransport>, std::string> HttpUpdateTransport::create() {
  auto client = http::HttpClient::create();
  if (!client) return std::unexpected(std::move(client.error().message));
  return std::shared_ptr<HttpUpdateTransport>(new HttpUpdateTransport(std::move(*client)));
}

runtime::Task<std::expected<TransportAnswer, std::string>> HttpUpdateTransport::get(
    std::string url) {
  return get_task(client_, std::move(url));
}

runtime::Task<std::expected<int, std::string>> HttpUpdateTransport::get_streamed(std::string url,
                                                                                 PieceSink sink) {
  return get_streamed_task(client_, std::move(url), std::move(sink));
}

}  // namespace pelmora_desktop::host
