// The two records that arrive as JSON on the upload road: the settings from the page and the
// presign answer from the service.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/upload/record_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmora_desktop::upload;
  const std::string_view json(reinterpret_cast<const char*>(data), size);
  (void)read_upload_settings(json);
  (void)read_presigned_response(json);
  return 0;
}
