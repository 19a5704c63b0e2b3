/*
 * Parses minisign public keys and signature files, hashes packages with BLAKE2b and checks
 * signatures with libsodium. Text is parsed strictly into fixed-size values, and a package is
 * reduced to a digest, from memory or from a descriptor. verify_package then brings key, signature
 * and digest together. The parsers check form only, so a parsed signature proves nothing until
 * verify_package has accepted it.
 */
#include "src/host/updater/minisign.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <sodium.h>

namespace pelmora_desktop::host {
namespace {

// PackageHasher keeps libsodium's state in a raw array of 384 bytes aligned to 64, so its header
// need not include sodium.h. This stops the build if the real state no longer fits there.
static_assert(sizeof(crypto_generichash_state) <= 384 && alignof(crypto_generichash_state) <= 64);

constexpr std::size_t setting_length = 152;
constexpr std::size_t key_bytes = 42;        // "Ed", key id, Ed25519 key
constexpr std::size_t signature_bytes = 74;  // algorithm, key id, signature
constexpr std::string_view untrusted_prefix = "untrusted comment: ";
constexpr std::string_view trusted_prefix = "trusted comment: ";

void init_sodium() {
  // Safe to call from any thread and more than once; fails only without a random source, which
  // verification does not use.
  static const int ready = sodium_init();
  (void)ready;
}

// Groups of four alphabet characters, "=" only as the last one or two. libsodium's decoder alone
// would take some other bytes for alphabet characters (0x80-0xFF for "/").
bool is_standard_base64(std::string_view text) {
  if (text.size() % 4 != 0) return false;
  // Only the end may hold padding: for "A===" two characters are taken off and the remaining "A="
  // fails on its "=".
  const std::size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
  return std::ranges::all_of(text.substr(0, text.size() - padding), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/';
  });
}

// Standard Base64 with padding, nothing else around it; `out` receives the bytes.
bool decode_base64(std::string_view text, std::vector<unsigned char>& out) {
  if (!is_standard_base64(text)) return false;
  // Room for the largest result plus three spare bytes, which also keeps the buffer non-empty for
  // empty text. A 100-character signature line gets 78 bytes, and the resize below cuts them to
  // the 74 decoded. Empty text decodes to zero bytes, so callers must check the length.
  out.assign(text.size() / 4 * 3 + 3, 0);
  std::size_t length = 0;
  // With no end pointer given, libsodium fails unless it has consumed the whole text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  out.resize(length);
  return true;
}

// minisign shows a key id as the hex of its 8 bytes read as a little-endian number.
std::string key_id_text(const MinisignKeyId& id) {
  std::string text;
  for (auto it = id.rbegin(); it != id.rend(); ++it) text += fmt::format("{:02X}", *it);
  return text;
}

}  // namespace

// Base64 is decoded twice: first the whole setting into a two-line text, then that text's second
// line into the key bytes. Each length is checked before the bytes are used.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view setting) {
  init_sodium();
  if (setting.size() != setting_length) {
    return std::unexpected(fmt::format("\"pubkey\" must be {} Base64 characters, not {}",
                                       setting_length, setting.size()));
  }
  std::vector<unsigned char> file;
  if (!decode_base64(setting, file)) {
    return std::unexpected("\"pubkey\" is not standard Base64");
  }
  const std::string_view text(reinterpret_cast<const char*>(file.data()), file.size());
  const auto first_end = text.find('\n');
  // The second line feed must be the very last character, which rules out a missing line, a third
  // line and trailing text. text.back() is reached only after a line feed has been found, so the
  // text is not empty there.
  if (first_end == std::string_view::npos || text.back() != '\n' ||
      text.find('\n', first_end + 1) != text.size() - 1) {
    return std::unexpected("\"pubkey\" is not two lines each ending in a line feed");
  }
  // Drops the first line and the final line feed. In a text of 113 bytes with the first line feed
  // at 55, the key line starts at 56 and has 113 - 55 - 2 = 56 characters, which decode to 42
  // bytes.
  const std::string_view key_line = text.substr(first_end + 1, text.size() - first_end - 2);
  std::vector<unsigned char> key;
  if (!decode_base64(key_line, key)) {
    return std::unexpected("the key line of \"pubkey\" is not standard Base64");
  }
  if (key.size() != key_bytes) {
    return std::unexpected(fmt::format("the key line of \"pubkey\" decodes to {} bytes, not {}",
                                       key.size(), key_bytes));
  }
  if (key[0] != 'E' || key[1] != 'd') {
    return std::unexpected("the key of \"pubkey\" is not an Ed25519 minisign key (\"Ed\")");
  }
  MinisignPublicKey result;
  // Bytes 0 and 1 are the algorithm, 2 to 9 the key id and 10 to 41 the key; the length check
  // above keeps these copies in bounds.
  std::memcpy(result.key_id.data(), key.data() + 2, result.key_id.size());
  std::memcpy(result.key.data(), key.data() + 10, result.key.size());
  return result;
}

std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text) {
  init_sodium();
  std::vector<std::string_view> lines;
  // Stops at five lines, enough to know that there are too many, so a long text is not split to
  // its end. One final line feed leaves nothing to read, but an extra blank line counts as the
  // fifth and is refused.
  while (!text.empty() && lines.size() < 5) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  }
  auto malformed = [](std::string_view what) {
    return std::unexpected(fmt::format("update signature is malformed: {}", what));
  };
  if (lines.size() != 4) return malformed("it is not four lines");
  if (!lines[0].starts_with(untrusted_prefix)) {
    return malformed("the first line is not an untrusted comment");
  }
  if (!lines[2].starts_with(trusted_prefix)) {
    return malformed("the third line is not a trusted comment");
  }
  std::vector<unsigned char> signature;
  // The length test guards the fixed-offset copies below: 2 bytes of algorithm, 8 of key id and 64
  // of signature make 74.
  if (!decode_base64(lines[1], signature) || signature.size() != signature_bytes) {
    return malformed("the signature line is not 74 bytes of Base64");
  }
  std::vector<unsigned char> global;
  if (!decode_base64(lines[3], global) || global.size() != 64) {
    return malformed("the global signature line is not 64 bytes of Base64");
  }
  MinisignSignature result;
  std::memcpy(result.algorithm.data(), signature.data(), 2);
  std::memcpy(result.key_id.data(), signature.data() + 2, result.key_id.size());
  std::memcpy(result.signature.data(), signature.data() + 10, result.signature.size());
  // Copied because the lines are views into the caller's text. The bytes must stay as they were
  // signed, since the global signature covers them.
  result.trusted_comment = std::string(lines[2].substr(trusted_prefix.size()));
  std::memcpy(result.global_signature.data(), global.data(), global.size());
  return result;
}

// No key and the full 64-byte output, the size of PackageDigest. The length given here must match
// the one given in finish.
PackageHasher::PackageHasher() {
  init_sodium();
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0,
                          crypto_generichash_BYTES_MAX);
}

// How the bytes are split does not matter: the same bytes in the same order give the same digest,
// so hash_package and hash_descriptor agree on the same content.
void PackageHasher::update(std::span<const char> bytes) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_),
                            reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// Ends the hash. Nothing resets the state afterwards, so each package needs a new hasher.
PackageDigest PackageHasher::finish() {
  PackageDigest digest;
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), digest.data(),
                           digest.size());
  return digest;
}

PackageDigest hash_package(std::span<const char> bytes) {
  PackageHasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::expected<PackageDigest, std::string> hash_descriptor(int fd) {
  PackageHasher hasher;
  std::vector<char> buffer(1 << 16);
  off_t offset = 0;
  while (true) {
    // Short reads are fine, as the offset advances by what was read. A file of 150000 bytes
    // arrives as 65536, 65536 and 18928, and the next read returns 0 and ends the loop.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(
          fmt::format("cannot read the downloaded update: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    hasher.update(std::span(buffer.data(), static_cast<std::size_t>(n)));
    offset += n;
  }
  return hasher.finish();
}

// Accepts only if all checks pass. Algorithm and key id come first because they give a more
// telling error than a failed signature would.
std::expected<void, std::string> verify_package(const MinisignPublicKey& key,
                                                const MinisignSignature& signature,
                                                const PackageDigest& digest) {
  init_sodium();
  // The legacy form signs the whole file with no prehash; we sign every package prehashed, so
  // accepting it would only widen what a forger may try.
  if (signature.algorithm == std::array<char, 2>{'E', 'd'}) {
    return std::unexpected("update signature uses the legacy algorithm \"Ed\", not \"ED\"");
  }
  if (signature.algorithm != std::array<char, 2>{'E', 'D'}) {
    return std::unexpected("update signature uses an unknown algorithm");
  }
  // The id only tells keys apart; a matching one proves nothing, and the signature checks below
  // decide.
  if (signature.key_id != key.key_id) {
    return std::unexpected(fmt::format("update signature was made with another key ({}, not {})",
                                       key_id_text(signature.key_id), key_id_text(key.key_id)));
  }
  // The message being verified is the 64-byte digest, not the package itself.
  if (crypto_sign_verify_detached(signature.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("update signature does not match the package");
  }
  // Rebuilds what the global signature covers: the 64 signature bytes followed by the comment, so
  // a 20-byte comment gives 84 bytes. This ties the comment to this one signature, and a comment
  // taken from another package's file does not verify.
  std::vector<unsigned char> signed_comment(signature.signature.begin(), signature.signature.end());
  signed_comment.insert(signed_comment.end(), signature.trusted_comment.begin(),
                        signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), signed_comment.data(),
                                  signed_comment.size(), key.key.data()) != 0) {
    return std::unexpected("update signature's trusted comment does not verify");
  }
  return {};
}

}  // namespace pelmora_desktop::host
