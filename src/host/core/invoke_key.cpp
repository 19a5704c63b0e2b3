/*
 * Makes 16 random bytes and writes them as printable text, turning every four bytes into five
 * base-85 digits, so the key comes out as 20 characters.
 */
#include "src/host/core/invoke_key.h"

#include <array>
#include <string_view>

#include "src/base/random/random.h"

namespace pelmora_desktop::host {

std::string z85_encode(std::span<const std::uint8_t> bytes) {
  static constexpr std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  std::string out;
  out.reserve(bytes.size() / 4 * 5);
  for (std::size_t i = 0; i + 4 <= bytes.size(); i += 4) {
    std::uint32_t value = (std::uint32_t{bytes[i]} << 24) | (std::uint32_t{bytes[i + 1]} << 16) |
                          (std::uint32_t{bytes[i + 2]} << 8) | std::uint32_t{bytes[i + 3]};
    char group[5];
    // Filled from the back, since each remainder is the lowest digit still left: the value 86
    // leaves 1, 1, 0, 0, 0 and is written "00011".
    for (int j = 4; j >= 0; --j) {
      group[j] = alphabet[value % 85];
      value /= 85;
    }
    out.append(group, 5);
  }
  return out;
}

std::string generate_invoke_key() {
  std::array<std::uint8_t, 16> bytes{};
  base::random_bytes(bytes);
  return z85_encode(bytes);
}

}  // namespace pelmora_desktop::host
