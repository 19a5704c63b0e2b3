// Minisign texts as a server (signature) or a build setting (public key) may hold them: read, and a
// signature that reads is checked against a fixed key.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/host/updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pelmora_desktop::host;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto key = read_minisign_public_key(text);
  auto signature = read_minisign_signature(text);
  if (signature) {
    MinisignPublicKey fixed;
    fixed.key_id = signature->key_id;  // so that the check goes on to the signatures
    (void)verify_package(key ? *key : fixed, *signature, hash_package(text));
  }
  return 0;
}
