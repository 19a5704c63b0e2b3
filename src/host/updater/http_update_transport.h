#pragma once
// The updater's HTTP side on the program's HTTP client: the manifest read whole (up to the client's
// answer cap), the package handed to the sink piece by piece on the client's transfer thread.
// Any thread may call it; its tasks complete on the runtime.

#include <expected>
#include <memory>
#include <string>

#include "src/host/updater/update_transport.h"

namespace pelmora_desktop::http {
class HttpClient;
}

namespace pelmora_desktop::host {

class HttpUpdateTransport final : public UpdateTransport {
 public:
  // The error is the HTTP client's text.
  static std::expected<std::shared_ptr<HttpUpdateTransport>, std::string> create();

  runtime::Task<std::expected<TransportAnswer, TransportError>> get(std::string url) override;
  runtime::Task<std::expected<int, TransportError>> get_streamed(std::string url,
                                                                 PieceSink sink) override;

 private:
  explicit HttpUpdateTransport(std::shared_ptr<http::HttpClient> client)
      : client_(std::move(client)) {}

  std::shared_ptr<http::HttpClient> client_;
};

}  // namespace pelmora_desktop::host
