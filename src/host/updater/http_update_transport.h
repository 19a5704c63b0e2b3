#pragma once
// The updater's HTTP side on the program's HTTP client: the manifest read whole (up to the client's
// answer cap), the package handed to the sink piece by piece on the client's transfer thread.
// Both requests end in bounded time however slowly a server answers. Any thread may call it; its
// tasks complete on the runtime.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "src/host/updater/update_transport.h"

namespace pelmora_desktop::http {
class HttpClient;
}

namespace pelmora_desktop::host {

// How long the two requests may take, beside the client's own connect and stall limits.
struct UpdateTimeLimits {
  std::chrono::milliseconds manifest;  // the whole manifest request
  // The lowest average speed of the package download, counted from its start less the grace.
  std::uint64_t package_bytes_per_second;
  std::chrono::milliseconds package_grace;
};

// The updater's own: a manifest of a few hundred bytes gets 30 s; a package must keep a pace at
// which the largest the updater takes (256 MiB) arrives within two hours.
UpdateTimeLimits update_time_limits();

class HttpUpdateTransport final : public UpdateTransport {
 public:
  // The error is the HTTP client's text. Only tests pass other limits.
  static std::expected<std::shared_ptr<HttpUpdateTransport>, std::string> create(
      UpdateTimeLimits limits = update_time_limits());

  runtime::Task<std::expected<TransportAnswer, TransportError>> get(std::string url) override;
  runtime::Task<std::expected<int, TransportError>> get_streamed(std::string url,
                                                                 PieceSink sink) override;

 private:
  HttpUpdateTransport(std::shared_ptr<http::HttpClient> client, UpdateTimeLimits limits)
      : client_(std::move(client)), limits_(limits) {}

  std::shared_ptr<http::HttpClient> client_;
  UpdateTimeLimits limits_;
};

}  // namespace pelmora_desktop::host
