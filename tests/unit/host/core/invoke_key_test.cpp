// The invoke key: Z85 text of fresh random bytes, different in every process.
#include "src/host/core/invoke_key.h"

#include <gtest/gtest.h>

#include <string_view>

namespace pelmora_desktop::host {
namespace {

TEST(InvokeKey, IsTwentyZ85CharactersFromSixteenRandomBytes) {
  const std::uint8_t hello[] = {0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B};
  EXPECT_EQ(z85_encode(hello), "HelloWorld");

  const std::string first = generate_invoke_key();
  const std::string second = generate_invoke_key();
  EXPECT_EQ(first.size(), 20u);
  EXPECT_NE(first, second);
  const std::string_view alphabet =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";
  for (char c : first) EXPECT_NE(alphabet.find(c), std::string_view::npos) << c;
}

}  // namespace
}  // namespace pelmora_desktop::host
