#pragma once
// The updater facility: its settings, read once while the application is built, the updater
// made from them at check time, and the table of updates offered to pages. Any thread.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/semantic_version.h"
#include "src/host/updater.h"
#include "src/host/updater/minisign.h"
#include "src/host/updater/offered_updates.h"
#include "src/host/updater/update_transport.h"

namespace pelmora_desktop::host {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // templates; none when the entry has no "endpoints"
  MinisignPublicKey public_key;
};

// The facility's entry of the configuration. "pubkey" is required; "endpoints" may be absent;
// other keys are left alone. The error is the reason, which the host reports as
// "updater: {reason}" when the application build fails.
std::expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& entry);

class UpdaterFacility {
 public:
  // Makes the HTTP side of one updater; the error is its text.
  using TransportFactory =
      std::function<std::expected<std::shared_ptr<UpdateTransport>, std::string>()>;

  UpdaterFacility(UpdaterSettings settings, app_context::SemanticVersion current_version,
                  std::filesystem::path executable, TransportFactory make_transport);

  // An updater for one check and what follows it. Fails with "no update endpoint configured",
  // "update endpoint is not https: {url}", or the transport's text.
  std::expected<std::shared_ptr<Updater>, UpdateError> create() const;

  OfferedUpdates& offered() { return offered_; }

 private:
  UpdaterSettings settings_;
  app_context::SemanticVersion current_version_;
  std::filesystem::path executable_;
  TransportFactory make_transport_;
  OfferedUpdates offered_;
};

}  // namespace pelmora_desktop::host
