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

// Why a request gave no answer.
struct TransportError {
  enum class Code {
    Sink,      // the piece sink refused a piece; the message is the sink's own text
    Transfer,  // no complete answer came (connection, TLS, protocol or time limit)
  };
  Code code;
  std::string message;
};

// Called for each piece of the final response's body, in order, with that response's status and
// the Content-Length it announced (none without one). An error aborts the transfer, which then
// fails as TransportError::Code::Sink with exactly that text. Runs on the transport's transfer
// thread, so it must not wait on the runtime; the transport releases it before its task completes.
using PieceSink = std::move_only_function<std::expected<void, std::string>(
    int status, std::optional<std::uint64_t> content_length, std::span<const char> piece)>;

class UpdateTransport {
 public:
  virtual ~UpdateTransport() = default;

  // GET `url`; the whole answer, whatever its status.
  virtual runtime::Task<std::expected<TransportAnswer, TransportError>> get(std::string url) = 0;
  // GET `url`, the body going to `sink` only; yields the final status once the body has ended.
  virtual runtime::Task<std::expected<int, TransportError>> get_streamed(std::string url,
                                                                         PieceSink sink) = 0;
};

}  // namespace pelmora_desktop::host
