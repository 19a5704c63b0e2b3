// The update manifest as a server may send it: read, then used as the updater and its page
// commands use it (the URL judged, the offered update copied, the raw JSON written back to a
// page), with every error text cut as the dialog shows it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/base/text/excerpt.h"
#include "src/host/updater/detail/update_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmora_desktop;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto manifest = host::read_update_manifest(body);
  if (!manifest) {
    (void)base::excerpt(manifest.error());
    return 0;
  }
  (void)host::is_https_url(manifest->url);
  (void)base::excerpt(manifest->url);
  const host::UpdateManifest copy = *manifest;
  (void)(copy.version <=> manifest->version);
  (void)copy.raw.dump();
  return 0;
}
