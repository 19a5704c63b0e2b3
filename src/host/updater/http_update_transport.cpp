#include "src/host/updater/http_update_transport.h"

#include <utility>

#include "src/base/http/http_client.h"

namespace pelmora_desktop::host {

namespace {

TransportError transport_error(http::HttpError error) {
  const auto code = error.code == http::HttpError::Code::Sink ? TransportError::Code::Sink
                                                              : TransportError::Code::Transfer;
  return TransportError{code, std::move(error.message)};
}

runtime::Task<std::expected<TransportAnswer, TransportError>> get_task(
    std::shared_ptr<http::HttpClient> client, std::string url) {
  http::Request request;
  request.url = std::move(url);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(transport_error(std::move(sent.error())));
  co_return TransportAnswer{sent->status, std::move(sent->body)};
}

runtime::Task<std::expected<int, TransportError>> get_streamed_task(
    std::shared_ptr<http::HttpClient> client, std::string url, PieceSink sink) {
  http::Request request;
  request.url = std::move(url);
  // The client releases the sink before this task resumes.
  request.chunk_sink = std::move(sink);
  auto sent = co_await client->send(std::move(request));
  if (!sent) co_return std::unexpected(transport_error(std::move(sent.error())));
  co_return sent->status;
}

}  // namespace

std::expected<std::shared_ptr<HttpUpdateTransport>, std::string> HttpUpdateTransport::create() {
  auto client = http::HttpClient::create();
  if (!client) return std::unexpected(std::move(client.error().message));
  return std::shared_ptr<HttpUpdateTransport>(new HttpUpdateTransport(std::move(*client)));
}

runtime::Task<std::expected<TransportAnswer, TransportError>> HttpUpdateTransport::get(
    std::string url) {
  return get_task(client_, std::move(url));
}

runtime::Task<std::expected<int, TransportError>> HttpUpdateTransport::get_streamed(
    std::string url, PieceSink sink) {
  return get_streamed_task(client_, std::move(url), std::move(sink));
}

}  // namespace pelmora_desktop::host
