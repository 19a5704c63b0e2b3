// The random source fills every byte it is given, differently each time.
#include "src/base/random/random.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

namespace pelmora_desktop::base {
namespace {

TEST(RandomBytes, FillsTheWholeSpanWithFreshBytes) {
  // Larger than one read of the system source may return, so a short read would leave zeros.
  std::vector<std::uint8_t> large(1 << 20, 0);
  random_bytes(large);
  const auto zeros = std::count(large.begin(), large.end(), std::uint8_t{0});
  EXPECT_LT(zeros, 8192) << "about 4096 zero bytes are expected of 1 MiB of random bytes";
  const auto tail_zeros = std::count(large.end() - 4096, large.end(), std::uint8_t{0});
  EXPECT_LT(tail_zeros, 64) << "the end of the span was left unfilled";

  std::array<std::uint8_t, 16> first{};
  std::array<std::uint8_t, 16> second{};
  random_bytes(first);
  random_bytes(second);
  EXPECT_NE(first, second);
  random_bytes(std::span<std::uint8_t>{});  // nothing to fill is not an error
}

}  // namespace
}  // namespace pelmora_desktop::base
