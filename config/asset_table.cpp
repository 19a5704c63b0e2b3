/*
 * Answers page lookups from spans of compressed files and policy hashes that it borrows and never
 * changes. get and policy_hashes share one binary search by key; get then passes the stream it
 * finds to decode_brotli. Nothing is cached, so every successful get pays for a full decode.
 */
#include "config/asset_table.h"

#include <algorithm>
#include <array>
#include <cstring>

#include <brotli/decode.h>

namespace pelmora_desktop::app_context {
namespace {

template <class Entry>
const Entry* find_by_key(std::span<const Entry> entries, std::string_view key) {
  // lower_bound stops at the first key not below the wanted one: among "/a" and "/c", a search for
  // "/b" lands on "/c", and the equality test turns that into nullptr.
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const Entry& e, std::string_view k) { return e.key < k; });
  return it != entries.end() && it->key == key ? &*it : nullptr;
}

}  // namespace

EmbeddedAssetTable::EmbeddedAssetTable(std::span<const StoredFile> stored_files,
                                       std::span<const PolicyHash> shared_hashes,
                                       std::span<const PageHashes> page_hashes)
    : stored_files(stored_files), shared_hashes(shared_hashes), page_hashes(page_hashes) {}

void EmbeddedAssetTable::setup() {}

std::optional<std::string> EmbeddedAssetTable::get(std::string_view key) const {
  const StoredFile* file = find_by_key(stored_files, key);
  if (file == nullptr) return std::nullopt;
  return decode_brotli(file->bytes);
}

std::span<const StoredFile> EmbeddedAssetTable::iterate() const {
  return stored_files;
}

std::vector<PolicyHash> EmbeddedAssetTable::policy_hashes(std::string_view page_key) const {
  std::vector<PolicyHash> out(shared_hashes.begin(), shared_hashes.end());
  if (const PageHashes* page = find_by_key(page_hashes, page_key)) {
    out.insert(out.end(), page->hashes.begin(), page->hashes.end());
  }
  return out;
}

std::optional<std::string> decode_brotli(std::span<const std::uint8_t> stream) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (state == nullptr) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::array<std::uint8_t, 4096> input{};
  std::array<std::uint8_t, 4096> output{};
  std::size_t consumed = 0;
  std::size_t available_in = 0;
  const std::uint8_t* next_in = input.data();
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // New input is copied in only when the decoder has used up the last chunk; when it merely
    // needs room for output, the loop repeats with the input left over. A 5000-byte stream arrives
    // as 4096 and then 904 bytes.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      if (consumed == stream.size()) break;  // the stream ended early
      std::size_t chunk = std::min(input.size(), stream.size() - consumed);
      std::memcpy(input.data(), stream.data() + consumed, chunk);
      consumed += chunk;
      next_in = input.data();
      available_in = chunk;
    }
    std::size_t available_out = output.size();
    std::uint8_t* next_out = output.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out,
                                           &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(output.data()), output.size() - available_out);
    // After success, unread bytes can remain in this chunk (available_in) or beyond it (consumed),
    // so the check below tests both.
    if (result == BROTLI_DECODER_RESULT_SUCCESS || result == BROTLI_DECODER_RESULT_ERROR) break;
  }
  // Bytes after the end of the stream mean the stored data is not what was written.
  bool complete =
      result == BROTLI_DECODER_RESULT_SUCCESS && available_in == 0 && consumed == stream.size();
  // Released before the result is judged, so a failed decode frees the decoder too.
  BrotliDecoderDestroyInstance(state);
  if (!complete) return std::nullopt;
  return out;
}

}  // namespace pelmora_desktop::app_context
