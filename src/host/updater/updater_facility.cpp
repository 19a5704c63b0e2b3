/*
 * Turns the configuration entry into settings, then builds a new updater from them on each create
 * call. Reading stops at the first fault and returns its reason; the public key is parsed here, so
 * a malformed one shows up before any check for updates. Whether the endpoints are usable is left
 * to create, which goes through endpoints, factory, transport and updater in that order and ends
 * at the first failure.
 */
#include "src/host/updater/updater_facility.h"

#include "src/host/updater/detail/executable_updater.h"

namespace pelmora_desktop::host {

std::expected<UpdaterSettings, std::string> read_updater_settings(const nlohmann::json& entry) {
  // A null entry gets the same answer as an object without the key, since both leave the required
  // setting out.
  if (entry.is_null()) return std::unexpected("\"pubkey\" is missing");
  if (!entry.is_object()) return std::unexpected("the settings are not an object");
  auto pubkey = entry.find("pubkey");
  if (pubkey == entry.end()) return std::unexpected("\"pubkey\" is missing");
  if (!pubkey->is_string()) return std::unexpected("\"pubkey\" is not a string");
  auto key = read_minisign_public_key(pubkey->get<std::string>());
  if (!key) return std::unexpected(key.error());
  UpdaterSettings settings{.endpoints = {}, .public_key = *key};
  // An absent or null "endpoints" leaves the list empty and still reads successfully; create is
  // what judges the list.
  if (auto endpoints = entry.find("endpoints"); endpoints != entry.end() && !endpoints->is_null()) {
    if (!endpoints->is_array()) return std::unexpected("\"endpoints\" is not a list");
    for (const auto& endpoint : *endpoints) {
      // One entry of the wrong type refuses the settings as a whole; the strings before it are not
      // kept.
      if (!endpoint.is_string()) return std::unexpected("an endpoint is not a string");
      settings.endpoints.push_back(endpoint.get<std::string>());
    }
  }
  return settings;
}

UpdaterFacility::UpdaterFacility(UpdaterSettings settings,
                                 app_context::SemanticVersion current_version,
                                 std::filesystem::path executable, TransportFactory make_transport)
    : settings_(std::move(settings)),
      current_version_(std::move(current_version)),
      executable_(std::move(executable)),
      make_transport_(std::move(make_transport)) {}

std::expected<std::shared_ptr<Updater>, UpdateError> UpdaterFacility::create() const {
  // The endpoints are judged before any HTTP client is made.
  if (auto usable = ExecutableUpdater::check_endpoints(settings_.endpoints); !usable) {
    return std::unexpected(usable.error());
  }
  // Calling an empty std::function would throw, so a facility without a factory answers with a
  // setup error instead.
  if (!make_transport_) {
    return std::unexpected(UpdateError{UpdateError::Code::Setup, "no HTTP client for updates"});
  }
  auto transport = make_transport_();
  if (!transport) return std::unexpected(UpdateError{UpdateError::Code::Setup, transport.error()});
  // The settings are copied, not moved, so that create stays const and can be called again; only
  // the new transport is given away.
  auto updater =
      ExecutableUpdater::create(ExecutableUpdater::Settings{.endpoints = settings_.endpoints,
                                                            .public_key = settings_.public_key,
                                                            .current_version = current_version_,
                                                            .executable = executable_},
                                std::move(*transport));
  if (!updater) return std::unexpected(updater.error());
  return std::shared_ptr<Updater>(std::move(*updater));
}

}  // namespace pelmora_desktop::host
