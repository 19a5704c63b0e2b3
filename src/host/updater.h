#pragma once
// The updater facility as the program and the page commands use it: ask the update server for a
// newer version, fetch its package, check the package's signature and install it over the running
// executable. Any thread; tasks complete on the runtime. Keep the updater alive while its tasks
// run.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "src/base/runtime/runtime.h"

namespace pelmora_desktop::host {

struct UpdateError {
  enum class Code {
    Setup,      // no update endpoint, one that is not https, or no HTTP client
    Check,      // the manifest could not be fetched or read
    Download,   // the package could not be fetched
    Signature,  // the package's signature does not verify with the configured key
    Platform,   // the verified package is not an executable for this machine
    Install,    // the package could not be written over the executable
  };
  Code code;
  std::string message;  // the text the program logs and shows
};

// An update the check offered: newer than the running version.
struct Update {
  std::string current_version;      // the running version, "2.1.3"
  std::string version;              // as the manifest writes it
  std::string download_url;         // https
  std::string signature;            // the text of the package's signature file
  nlohmann::ordered_json raw_json;  // the manifest as received
};

// A package held in memory whose signature verified.
struct VerifiedPackage {
  std::shared_ptr<const std::string> bytes;
};

// For every received piece of the package: its length and the length the server announced (none
// without one). Runs on the transport's transfer thread.
using UpdateChunkCallback =
    std::function<void(std::size_t chunk_length, std::optional<std::uint64_t> content_length)>;
// Once, after the last byte and before the signature check. Runs on the runtime.
using UpdateFinishedCallback = std::function<void()>;

class Updater {
 public:
  virtual ~Updater() = default;

  // No update (nullopt) when the server has none or offers a version that is not newer.
  virtual runtime::Task<std::expected<std::optional<Update>, UpdateError>> check() = 0;

  // Streams the package into a private file beside the executable, verifies that file and moves
  // it over the executable. Verified means: signed by the configured key, and the signature's
  // trusted comment names the offered version ("version:2.1.4"); installed only when it is an
  // executable for this machine. On any failure the executable is untouched and no file is left.
  virtual runtime::Task<std::expected<void, UpdateError>> download_and_install(
      Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) = 0;

  // The package in memory, verified.
  virtual runtime::Task<std::expected<VerifiedPackage, UpdateError>> download(
      Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) = 0;
  // Writes a downloaded package over the executable as download_and_install does, verifying the
  // written file again.
  virtual runtime::Task<std::expected<void, UpdateError>> install(Update update,
                                                                  VerifiedPackage package) = 0;
};

}  // namespace pelmora_desktop::host
