// The URL parser that every host and origin decision goes through: what it accepts is written
// back and read again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pelmora_desktop::base::parse_url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelmora_desktop::base::parse_url_scheme(text);
  auto url = parse_url(text);
  if (!url) return 0;
  (void)url->origin();
  (void)parse_url(url->serialize());
  return 0;
}
