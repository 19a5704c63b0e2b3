#pragma once
// The invoke key: the secret every page request must carry, made once per process before any
// window exists, so that a page cannot call the host without the bridge script. Any thread.

#include <cstdint>
#include <span>
#include <string>

namespace pelmora_desktop::host {

// 16 bytes from the system's random source in Z85: 20 characters.
std::string generate_invoke_key();
std::string z85_encode(std::span<const std::uint8_t> bytes);  // size a multiple of 4

}  // namespace pelmora_desktop::host
