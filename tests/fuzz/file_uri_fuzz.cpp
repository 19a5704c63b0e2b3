// The file URIs that the picker, a drop and a download destination give: a path comes out only as
// an absolute one without NUL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "src/base/url/file_uri.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view uri(reinterpret_cast<const char*>(data), size);
  auto path = pelmora_desktop::base::local_path_from_file_uri(uri);
  if (path && (!path->is_absolute() || path->native().find('\0') != std::string::npos)) {
    std::abort();
  }
  return 0;
}
