#pragma once
// The updater's two HTTP requests behind one narrow seam: the manifest, read whole, and the
// package, handed over piece by piece as it arrives. A transport may be used from any thread; its
// tasks complete on the runtime. Redirects are never followed: a 3xx is an answer like any other.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::host {

struct TransportAnswer {
  int status = 0;
  std::string body;
};

// Called for each piece of the final response's body, in order, with that response's status and
// the Content-Length it announced (none without one). An error aborts the transfer, which then
// fails with exactly that text. Runs on the transport's transfer thread, so it must not wait on
// the runtime; the transport releases it before its task completes.
using PieceSink = std::move_only_function<std::expected<void, std::string>(
    int status, std::optional<std::uint64_t> content_length, std::span<const char> piece)>;

class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;

  // GET `url`; the whole answer, whatever its status. The error is the transport's own text.
  virtual runtime::Task<std::expected<TransportAnswer, std::string>> get(std::string url) = 0;
  // GET `url`, the body going to `sink` only; yields the final status once the body has ended.
  virtual runtime::Task<std::expected<int, std::string>> get_streamed(std::string url,
                                                                      PieceSink sink) = 0;
};

}  // namespace pelmora_desktop::host
