// Reading minisign key settings and signature texts made here with libsodium, byte for byte as the
// minisign tool writes them, and checking packages against them.
#include "src/host/updater/minisign.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include "tests/support/update_service/package_signing.h"

namespace pelmora_desktop::host {
namespace {

using test_support::base64;

// A fresh Ed25519 key pair per object, with a fixed key id. The methods build on each other:
// signature_lines() calls detached() twice and encodes the results, and setting() wraps the
// already encoded key_line() in a second layer of Base64.
struct KeyPair {
  // The id in byte order. Read as a little-endian number it is 0807060504030201, the form that the
  // comment in setting() shows.
  std::string key_id = "\x01\x02\x03\x04\x05\x06\x07\x08";
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret_key[crypto_sign_SECRETKEYBYTES];
  KeyPair() { crypto_sign_keypair(public_key, secret_key); }

  // "Ed", 8 id bytes and 32 key bytes make 42 bytes, which is 56 Base64 characters without
  // padding.
  std::string key_line() const {
    return base64("Ed" + key_id + std::string(reinterpret_cast<const char*>(public_key), 32));
  }
  // 55 comment characters, a line feed, the 56 characters of the key line and a line feed make 113
  // bytes, so the setting is 152 Base64 characters long.
  std::string setting() const {
    return base64("untrusted comment: minisign public key 0807060504030201\n" + key_line() + "\n");
  }
  std::string detached(std::string_view message) const {
    unsigned char signature[crypto_sign_BYTES];
    // The length pointer may be null because an Ed25519 signature has the fixed size
    // crypto_sign_BYTES.
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key);
    return std::string(reinterpret_cast<const char*>(signature), sizeof signature);
  }
  // The four lines of a prehashed signature of `package`.
  std::vector<std::string> signature_lines(std::string_view package,
                                           std::string_view trusted_comment) const {
    const PackageDigest digest = hash_package(package);
    // The digest is signed, not the package itself; "ED" in the signature line marks this, while
    // the key line says "Ed".
    const std::string signature =
        detached(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    // The second line holds 2 + 8 + 64 = 74 bytes. The last line signs the 64 raw signature bytes
    // followed by the comment text without its "trusted comment: " prefix, which binds the comment
    // to this signature.
    return {"untrusted comment: signature from minisign secret key",
            base64("ED" + key_id + signature), "trusted comment: " + std::string(trusted_comment),
            base64(detached(signature + std::string(trusted_comment)))};
  }
};

// Puts `end` after the last line too; a caller that wants no final line ending has to cut it off.
std::string joined(const std::vector<std::string>& lines, std::string_view end = "\n") {
  std::string text;
  for (const auto& line : lines) text += line + std::string(end);
  return text;
}

// `text` with its `at`th character replaced by a byte past ASCII, which libsodium alone would
// read as "/".
std::string with_high_byte(std::string text, std::size_t at) {
  // `at` must be below the size of `text`. The length stays the same, so a length check alone
  // would let the result through.
  text[at] = '\xFF';
  return text;
}

TEST(MinisignSignature, ReadsAndVerifiesWhatTheToolWrites) {
  const KeyPair keys;
  auto key = read_minisign_public_key(keys.setting());
  ASSERT_TRUE(key.has_value()) << key.error();
  const std::string_view package = "package bytes";
  const auto lines = keys.signature_lines(package, "version:2.1.4");
  // The same four lines with line feeds, with CRLF, and with the final line feed cut off must all
  // read alike.
  for (const std::string& text :
       {joined(lines), joined(lines, "\r\n"), joined(lines).substr(0, joined(lines).size() - 1)}) {
    auto signature = read_minisign_signature(text);
    ASSERT_TRUE(signature.has_value()) << signature.error();
    EXPECT_EQ(signature->trusted_comment, "version:2.1.4");
    EXPECT_TRUE(verify_package(*key, *signature, hash_package(package)).has_value());
    // One differing byte in the package changes the digest, so the same key and signature must
    // fail.
    EXPECT_FALSE(verify_package(*key, *signature, hash_package(std::string_view("package bytez")))
                     .has_value());
  }
}

TEST(MinisignSignature, RefusesLinesOutsideTheBase64Alphabet) {
  const KeyPair keys;
  const auto lines = keys.signature_lines("package bytes", "version:2.1.4");
  // Works on a copy of `lines`, so that each case differs from a good signature in a single line.
  auto with_line = [&](std::size_t index, std::string line) {
    auto changed = lines;
    changed[index] = std::move(line);
    return joined(changed);
  };
  struct Case {
    const char* name;
    std::string text;
    const char* error;
  };
  // Both messages are named strings because the cases keep pointers into them.
  const std::string bad_signature =
      "update signature is malformed: the signature line is not 74 bytes of Base64";
  const std::string bad_global =
      "update signature is malformed: the global signature line is not 64 bytes of Base64";
  // Most cases swap one character and keep the line's length. The last one cuts the two "=" signs
  // that end the 88 characters of a 64-byte value, so padding is required.
  const Case cases[] = {
      {"high byte in the signature", with_line(1, with_high_byte(lines[1], 20)),
       bad_signature.c_str()},
      {"high byte in the global signature", with_line(3, with_high_byte(lines[3], 0)),
       bad_global.c_str()},
      {"URL-safe alphabet", with_line(1, lines[1].substr(0, 40) + "-" + lines[1].substr(41)),
       bad_signature.c_str()},
      {"padding inside", with_line(1, lines[1].substr(0, 40) + "=" + lines[1].substr(41)),
       bad_signature.c_str()},
      {"blank inside", with_line(3, lines[3].substr(0, 40) + " " + lines[3].substr(41)),
       bad_global.c_str()},
      {"padding missing", with_line(3, lines[3].substr(0, lines[3].size() - 2)),
       bad_global.c_str()},
  };
  for (const auto& c : cases) {
    auto signature = read_minisign_signature(c.text);
    ASSERT_FALSE(signature.has_value()) << c.name;
    EXPECT_EQ(signature.error(), c.error) << c.name;
  }
}

TEST(MinisignPublicKey, RefusesSettingsOutsideTheBase64Alphabet) {
  const KeyPair keys;
  // The unchanged setting must be read first, which ties the refusals below to the damaged byte.
  ASSERT_TRUE(read_minisign_public_key(keys.setting()).has_value());
  struct Case {
    const char* name;
    std::string setting;
    const char* error;
  };
  const std::string comment = "untrusted comment: minisign public key 0807060504030201\n";
  // The first case damages the outer Base64. The second damages the key line before the outer
  // encoding, so the outer layer still decodes and the error has to name the key line.
  const Case cases[] = {
      {"high byte in the setting", with_high_byte(keys.setting(), 30),
       "\"pubkey\" is not standard Base64"},
      {"high byte in the key line", base64(comment + with_high_byte(keys.key_line(), 12) + "\n"),
       "the key line of \"pubkey\" is not standard Base64"},
  };
  for (const auto& c : cases) {
    auto key = read_minisign_public_key(c.setting);
    ASSERT_FALSE(key.has_value()) << c.name;
    EXPECT_EQ(key.error(), c.error) << c.name;
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
