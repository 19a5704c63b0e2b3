#pragma once
// The table of local pages built into the program, and the interface the host reads it through.
// Everything here is immutable after construction: any thread may call any operation.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmora_desktop::app_context {

enum class PolicyHashKind { Script, Style };

// One source expression the content policy must admit, e.g. "'sha256-<44 Base64 chars>'".
struct PolicyHash {
  PolicyHashKind kind;
  std::string_view value;
};

// One stored file: its key ("/" + path relative to dist/) and its Brotli stream.
struct StoredFile {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

struct PageHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;

  // Called once when the application is built; the host's objects are not the table's business.
  virtual void setup() = 0;
  // The decoded file, or nullopt when the key is absent or its stream does not decode.
  virtual std::optional<std::string> get(std::string_view key) const = 0;
  // Every stored entry once, still compressed, borrowed from the table.
  virtual std::span<const StoredFile> iterate() const = 0;
  // The shared hashes, then the page's own, each in stored order.
  virtual std::vector<PolicyHash> policy_hashes(std::string_view page_key) const = 0;
};

// Borrows constant data only; the spans must outlive the table. `stored_files` and
// `page_hashes` must be sorted by key in byte order (lookups are binary searches).
struct EmbeddedAssetTable final : AssetSource {
  EmbeddedAssetTable(std::span<const StoredFile> stored_files,
                     std::span<const PolicyHash> shared_hashes,
                     std::span<const PageHashes> page_hashes);

  void setup() override;
  std::optional<std::string> get(std::string_view key) const override;
  std::span<const StoredFile> iterate() const override;
  std::vector<PolicyHash> policy_hashes(std::string_view page_key) const override;

  std::span<const StoredFile> stored_files;
  std::span<const PolicyHash> shared_hashes;
  std::span<const PageHashes> page_hashes;
};

// The table generated from dist/ when the program is built. Allocates nothing, cannot fail.
EmbeddedAssetTable embedded_asset_table();

// Decodes one complete Brotli stream; nullopt on any decoding failure or trailing bytes.
std::optional<std::string> decode_brotli(std::span<const std::uint8_t> stream);

}  // namespace pelmora_desktop::app_context
