#pragma once
// The updater of this platform: it installs an update by replacing the executable file in place,
// so the next start runs the new version. Any thread; tasks complete on the runtime.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/semantic_version.h"
#include "src/host/updater.h"
#include "src/host/updater/minisign.h"
#include "src/host/updater/update_transport.h"

namespace pelmora_desktop::host {

// The largest package this updater fetches, to disk or into memory; a bigger one is refused as
// soon as it is announced or passes the limit.
inline constexpr std::uint64_t max_package_bytes = std::uint64_t{256} << 20;

class ExecutableUpdater final : public Updater,
                                public std::enable_shared_from_this<ExecutableUpdater> {
 public:
  struct Settings {
    std::vector<std::string> endpoints;  // templates, tried in order until one answers
    MinisignPublicKey public_key;
    app_context::SemanticVersion current_version;
    std::filesystem::path executable;                 // what an installation replaces
    std::uint64_t package_limit = max_package_bytes;  // tests pass a smaller one
  };

  // "no update endpoint configured" without endpoints; "update endpoint is not https: {url}"
  // for the first one that is not.
  static std::expected<void, UpdateError> check_endpoints(
      const std::vector<std::string>& endpoints);
  // Fails as check_endpoints does.
  static std::expected<std::shared_ptr<ExecutableUpdater>, UpdateError> create(
      Settings settings, std::shared_ptr<UpdateTransport> transport);

  runtime::Task<std::expected<std::optional<Update>, UpdateError>> check() override;
  runtime::Task<std::expected<void, UpdateError>> download_and_install(
      Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) override;
  runtime::Task<std::expected<VerifiedPackage, UpdateError>> download(
      Update update, UpdateChunkCallback on_chunk, UpdateFinishedCallback on_finished) override;
  runtime::Task<std::expected<void, UpdateError>> install(Update update,
                                                          VerifiedPackage package) override;

  // For the tasks, which hold the updater through a shared pointer.
  const Settings& settings() const { return settings_; }
  UpdateTransport& transport() const { return *transport_; }

 private:
  ExecutableUpdater(Settings settings, std::shared_ptr<UpdateTransport> transport)
      : settings_(std::move(settings)), transport_(std::move(transport)) {}

  Settings settings_;
  std::shared_ptr<UpdateTransport> transport_;
};

}  // namespace pelmora_desktop::host
