#pragma once
// The whole service as a stand-in, for the local demo and the end-to-end runs: the web application
// on pelmora.test (sign-in, file list, share pages), the upload API and the update manifest on
// api.pelmora.test, object storage, update packages and the telemetry collector, all under one
// with-standins run. One demo user; uploads live in memory until the service stops. Any thread;
// handlers run on the servers' own threads.

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "tests/support/standin/collector.h"
#include "tests/support/standin/standin.h"
#include "tests/support/update_service/update_service.h"
#include "tests/support/upload_service/upload_service.h"

namespace pelmora_desktop::test_support {

inline constexpr std::string_view demo_web_host = "pelmora.test";
inline constexpr std::string_view demo_api_host = "api.pelmora.test";
inline constexpr std::string_view demo_storage_host = "storage.pelmora.test";

class DemoService {
 public:
  // Called with one line per request of the web application's pages ("GET /login 200"), on a
  // server thread.
  using PageObserver = std::function<void(std::string_view line)>;

  // `collector_key` is the key the collector admits: the build's own.
  static std::expected<std::unique_ptr<DemoService>, standin::StandinError> start(
      std::string collector_key, PageObserver observer = {});
  ~DemoService();
  DemoService(const DemoService&) = delete;
  DemoService& operator=(const DemoService&) = delete;

  // Ends every sign-in, as a lapsed session would: the page's sign-in client and the API refuse
  // the old tokens from now on.
  void sign_out_everyone();
  // From now on object storage answers every PUT with `status` (0: store as usual).
  void fail_storage_with(int status);

  UploadServiceStandIn& api() { return *api_; }
  UploadServiceStandIn& storage() { return *storage_; }
  standin::CollectorStandin& collector() { return *collector_; }
  UpdateService& updates() { return updates_; }

  // Stops every server; idempotent. api() and storage() must not be used afterwards.
  void stop();

  struct State;

 private:
  DemoService() = default;

  std::shared_ptr<State> state_;
  UpdateService updates_;
  std::unique_ptr<UploadServiceStandIn> api_;
  std::unique_ptr<UploadServiceStandIn> storage_;
  std::unique_ptr<standin::StandinServer> web_;
  std::unique_ptr<standin::StandinServer> packages_;
  std::unique_ptr<standin::CollectorStandin> collector_;
};

}  // namespace pelmora_desktop::test_support
