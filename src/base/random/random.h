#pragma once
// The process's one cryptographic random source: nonces, the invoke key, fresh file names. Any
// thread.

#include <cstdint>
#include <functional>
#include <span>

namespace pelmora_desktop::base {

// Fills the span with cryptographically random bytes; a seam for tests that need known bytes.
using RandomBytes = std::function<void(std::span<std::uint8_t>)>;

// Fills `out` from the system's random source. Without it there is no secret a page could not
// guess, so its failure ends the process through the fatal path.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace pelmora_desktop::base
