// The URL parser that every host and origin decision goes through: what it accepts is written
// back and must read back the same, and its scheme is the one scheme_as_parsed reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/url/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using pelmora_desktop::base::parse_url;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)pelmora_desktop::base::parse_url_scheme(text);
  auto url = parse_url(text);
  if (!url) return 0;
  if (pelmora_desktop::base::scheme_as_parsed(text) != url->scheme) std::abort();
  (void)url->origin();
  const std::string written = url->serialize();
  auto again = parse_url(written);
  if (!again || again->serialize() != written) std::abort();
  return 0;
}
