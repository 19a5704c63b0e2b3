#pragma once
// Signing update packages with the real minisign tool, as the release process does. Test builds
// make their own key pair per build directory (cmake/settings.cmake); a test links libsodium to
// use this header. Test threads only.

#include <elf.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <sodium.h>

#include "tests/support/files.h"

namespace pelmora_desktop::test_support {

// The shared whole-file read, under the name callers here have used.
inline constexpr auto& read_whole_file = ::pelmora_desktop::testing::read_file;

inline std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// A file's bytes as its size and SHA-256, to compare executables without printing them whole
// when they differ.
inline std::string size_and_digest(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char hex[crypto_hash_sha256_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return std::to_string(bytes.size()) + " bytes, sha256 " + hex;
}

// Runs the minisign tool with no terminal input; true when it succeeded.
inline bool minisign(const std::string& arguments) {
  const std::string command = "minisign " + arguments + " </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

struct SigningKey {
  std::filesystem::path public_file;
  std::filesystem::path secret_file;
};

// A new key pair in `folder`, made with the minisign tool.
inline SigningKey make_signing_key(const std::filesystem::path& folder, const std::string& name) {
  SigningKey key{folder / (name + ".pub"), folder / (name + ".key")};
  EXPECT_TRUE(minisign("-G -W -p '" + key.public_file.string() + "' -s '" +
                       key.secret_file.string() + "'"));
  return key;
}

enum class SignatureForm { Prehashed, Legacy };

// The signature file's text for `file` with `trusted_comment`, made with the minisign tool. The
// signature is written in a folder of its own: tests running side by side sign the same built
// package, and a shared "<file>.minisig" would hand one of them the other's half-written text.
inline std::string sign_with_comment(const SigningKey& key, const std::filesystem::path& file,
                                     const std::string& trusted_comment,
                                     SignatureForm form = SignatureForm::Prehashed) {
  const ::pelmora_desktop::testing::TempFolder folder("pelmora-signature");
  const std::filesystem::path out = folder.path() / (file.filename().string() + ".minisig");
  EXPECT_TRUE(minisign("-S -W -s '" + key.secret_file.string() + "' -m '" + file.string() +
                       "' -x '" + out.string() + "' -t '" + trusted_comment + "'" +
                       (form == SignatureForm::Legacy ? " -l" : "")));
  return read_whole_file(out);
}

// As a release is signed: the trusted comment names the version the package is, in the form the
// updater requires ("version:2.1.4").
inline std::string sign(const SigningKey& key, const std::filesystem::path& file,
                        std::string_view version, SignatureForm form = SignatureForm::Prehashed) {
  return sign_with_comment(key, file, "version:" + std::string(version), form);
}

// The header of an executable for this machine (a 64-bit little-endian x86-64 ELF executable for
// Linux), which `change` may alter, followed by `body`: what an update package must be to be
// installed here.
inline std::string elf_executable(
    std::string_view body, const std::function<void(Elf64_Ehdr&)>& change = [](Elf64_Ehdr&) {}) {
  Elf64_Ehdr header{};
  std::memcpy(header.e_ident, ELFMAG, SELFMAG);
  header.e_ident[EI_CLASS] = ELFCLASS64;
  header.e_ident[EI_DATA] = ELFDATA2LSB;
  header.e_ident[EI_VERSION] = EV_CURRENT;
  header.e_ident[EI_OSABI] = ELFOSABI_SYSV;
  header.e_type = ET_EXEC;
  header.e_machine = EM_X86_64;
  header.e_version = EV_CURRENT;
  header.e_ehsize = sizeof header;
  change(header);
  return std::string(reinterpret_cast<const char*>(&header), sizeof header) + std::string(body);
}

// This build's pair, whose public half the configuration's "pubkey" holds.
inline SigningKey build_signing_key(const std::filesystem::path& key_folder) {
  return {key_folder / "update.pub", key_folder / "update.key"};
}

}  // namespace pelmora_desktop::test_support
