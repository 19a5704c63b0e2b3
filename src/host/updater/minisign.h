#pragma once
// Minisign keys and signatures: reading the update key setting and a signature file's text, and
// checking a package against them with libsodium. Pure functions and values: any thread, except
// hash_descriptor, which blocks on the file.

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace pelmora_desktop::host {

using MinisignKeyId = std::array<unsigned char, 8>;
// BLAKE2b-512 of a package, what an "ED" signature signs.
using PackageDigest = std::array<unsigned char, 64>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<unsigned char, 32> key{};
};

struct MinisignSignature {
  std::array<char, 2> algorithm{};  // "ED" (prehashed) or "Ed" (legacy)
  MinisignKeyId key_id{};
  std::array<unsigned char, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: " and the line feed
  std::array<unsigned char, 64> global_signature{};
};

// The key setting: 152 characters of standard Base64 whose text is two lines, each ending in a
// line feed, the second of which decodes to 42 bytes: "Ed", the key id, the Ed25519 key. The
// comment line's content is not looked at. The error says what is wrong.
std::expected<MinisignPublicKey, std::string> read_minisign_public_key(std::string_view setting);

// A signature file: "untrusted comment: ..." line, signature line, "trusted comment: ..." line,
// global signature line. The last line feed may be missing; a carriage return before a line feed
// is dropped. The algorithm is not judged here (see verify_package).
std::expected<MinisignSignature, std::string> read_minisign_signature(std::string_view text);

// Hashes a package piece by piece.
class PackageHasher {
 public:
  PackageHasher();
  void update(std::span<const char> bytes);
  PackageDigest finish();

 private:
  alignas(64) unsigned char state_[384];
};

PackageDigest hash_package(std::span<const char> bytes);
// Blocking: reads the descriptor from offset 0 to its end (its file position is left alone).
std::expected<PackageDigest, std::string> hash_descriptor(int fd);

// Accepts only a prehashed "ED" signature by `key`: the signature over the digest, then the
// global signature over the signature and the trusted comment. The legacy "Ed" form is refused.
std::expected<void, std::string> verify_package(const MinisignPublicKey& key,
                                                const MinisignSignature& signature,
                                                const PackageDigest& digest);

}  // namespace pelmora_desktop::host
