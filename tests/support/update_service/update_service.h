#pragma once
// The update service's stand-in for tests: the update manifest on the API host and packages on
// updates.pelmora.test, as route sets for StandinServer that compose with other services' routes
// on the same name. Any test thread may set answers and read requests; handlers run on the
// servers' own threads.

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/standin/standin.h"

namespace pelmora_desktop::test_support {

// What version 2.1.3 of the program asks for on Linux, x86_64.
inline constexpr std::string_view manifest_path = "/app-update/linux/x86_64/2.1.3";
inline constexpr std::string_view update_host = "updates.pelmora.test";

struct ManifestAnswer {
  int status = 204;
  std::string body;
  std::string location;  // sent as Location when not empty
  // When set, the body follows the header block one byte at a time, this far apart.
  std::chrono::milliseconds trickle{0};
};

ManifestAnswer no_update();
// 200 with {"version", "url", "signature"} and one key the program does not read.
ManifestAnswer offer(std::string_view version, std::string_view url, std::string_view signature);
// 200 with a body that is no manifest.
ManifestAnswer bad_manifest();
ManifestAnswer manifest_status(int status);  // e.g. 404, with a small HTML page
ManifestAnswer moved(std::string location);  // 302

struct PackageAnswer {
  // Content-Length, chunked transfer coding, or chunked and without end: the bytes over and over
  // until the client stops reading (or 4 GiB have gone, so that a test that never stops ends).
  enum class Length { Announced, Unannounced, Endless };
  std::string bytes;
  Length length = Length::Announced;
  int status = 200;
  // When set, an announced or unannounced body goes out one byte at a time, this far apart.
  std::chrono::milliseconds trickle{0};
};

class UpdateService {
 public:
  // Pieces of the package body as the server writes them.
  static constexpr std::size_t piece_size = 4096;

  UpdateService();

  void set_manifest(ManifestAnswer answer);
  // Served at /packages/{name} on updates.pelmora.test.
  void set_package(std::string name, PackageAnswer answer);
  static std::string package_url(std::string_view name);

  // For the API host: a GET of exactly manifest_path (no query) gets the manifest answer; any
  // other path under /app-update/ gets 404.
  standin::StandinServer::Routes manifest_routes() const;
  // For updates.pelmora.test: GET /packages/{name}; an unknown name gets 404.
  standin::StandinServer::Routes package_routes() const;

  // Both route sets on stand-in servers of their own names, `beside` (other services' routes)
  // sharing the API host. The servers stop when the value goes.
  struct Servers {
    std::unique_ptr<standin::StandinServer> api;
    std::unique_ptr<standin::StandinServer> updates;
  };
  std::expected<Servers, std::string> start_servers(
      std::vector<standin::StandinServer::Routes> beside = {}) const;

  // Every request both route sets saw, in order: "GET api.pelmora.test /app-update/...".
  std::vector<std::string> requests() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace pelmora_desktop::test_support
