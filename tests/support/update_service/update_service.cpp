/*
 * Answers update checks and package downloads from whatever a test has last set, and notes each
 * request it handles. Tests write the answers and handlers read them on server threads, so both go
 * through one State under its mutex. The route sets hold that State by shared pointer and look
 * answers up per request, so an answer can be changed while the servers run. A handler records
 * first, copies its answer under the lock, and then builds the response from the copy.
 * start_servers() puts the two route sets on their hosts.
 */
#include "tests/support/update_service/update_service.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelmora_desktop::test_support {

// Shared by the UpdateService and the handlers, which can therefore still run after the service
// object is gone. The mutex guards the other three members.
struct UpdateService::State {
  std::mutex mutex;
  ManifestAnswer manifest;
  std::map<std::string, PackageAnswer, std::less<>> packages;
  std::vector<std::string> requests;

  // Takes the lock itself, so the caller must not hold it: std::mutex is not recursive. The target
  // is noted with its query.
  void record(const httplib::Request& request) {
    std::scoped_lock lock(mutex);
    requests.push_back(request.method + " " + request.get_header_value("Host") + " " +
                       request.target);
  }
};

ManifestAnswer no_update() {
  return {};
}

// The ordered JSON type keeps the keys in the order written here; the plain one would sort them.
ManifestAnswer offer(std::string_view version, std::string_view url, std::string_view signature) {
  nlohmann::ordered_json body = {{"version", version},
                                 {"url", url},
                                 {"signature", signature},
                                 {"notes", "Fixes and improvements"}};
  return {200, body.dump(), {}};
}

ManifestAnswer bad_manifest() {
  // Well-formed JSON with a version and a URL, but no signature.
  return {200, R"({"version": "2.1.4", "url": "https://updates.pelmora.test/packages/p"})", {}};
}

ManifestAnswer manifest_status(int status) {
  return {status, fmt::format("<html><body>{}</body></html>", status), {}};
}

ManifestAnswer moved(std::string location) {
  return {302, {}, std::move(location)};
}

UpdateService::UpdateService() : state_(std::make_shared<State>()) {}

void UpdateService::set_manifest(ManifestAnswer answer) {
  std::scoped_lock lock(state_->mutex);
  state_->manifest = std::move(answer);
}

// A name that is already there gets the new answer. Downloads under way keep the copy they began
// with.
void UpdateService::set_package(std::string name, PackageAnswer answer) {
  std::scoped_lock lock(state_->mutex);
  state_->packages.insert_or_assign(std::move(name), std::move(answer));
}

// The name goes in unescaped, so it should keep to the letters, digits, dots, underscores and
// hyphens that the package route matches.
std::string UpdateService::package_url(std::string_view name) {
  return fmt::format("https://{}/packages/{}", update_host, name);
}

std::vector<std::string> UpdateService::requests() const {
  std::scoped_lock lock(state_->mutex);
  return state_->requests;
}

standin::StandinServer::Routes UpdateService::manifest_routes() const {
  return [state = state_](httplib::Server& server) {
    // The pattern is wider than the one path served, so that a request for a wrong version or
    // platform is recorded before it gets its 404.
    server.Get(R"(/app-update/.*)", [state](const httplib::Request& req, httplib::Response& res) {
      state->record(req);
      // The target includes the query, so manifest_path followed by "?x=1" is refused as well.
      if (req.target != manifest_path) {
        res.status = 404;
        return;
      }
      ManifestAnswer answer;
      {
        std::scoped_lock lock(state->mutex);
        answer = state->manifest;
      }
      res.status = answer.status;
      if (!answer.location.empty()) res.set_header("Location", answer.location);
      const char* type = answer.status == 200 ? "application/json" : "text/html; charset=utf-8";
      if (answer.trickle.count() > 0) {
        // The provider runs after this handler has returned, so it needs a body of its own to read
        // from.
        auto body = std::make_shared<const std::string>(std::move(answer.body));
        res.set_content_provider(body->size(), type,
                                 [body, every = answer.trickle](std::size_t offset, std::size_t,
                                                                httplib::DataSink& sink) {
                                   // The pause comes before each byte, the first included: 100
                                   // bytes at 20 ms take about two seconds. The library calls
                                   // again with the next offset until the announced size is
                                   // reached.
                                   std::this_thread::sleep_for(every);
                                   return sink.write(body->data() + offset, 1);
                                 });
      } else if (!answer.body.empty()) {
        res.set_content(answer.body, type);
      }
    });
  };
}

standin::StandinServer::Routes UpdateService::package_routes() const {
  return [state = state_](httplib::Server& server) {
    // The pattern has no slash, so a name with one does not reach this handler and is not recorded
    // by it.
    server.Get(R"(/packages/([A-Za-z0-9._-]+))", [state](const httplib::Request& req,
                                                         httplib::Response& res) {
      state->record(req);
      std::optional<PackageAnswer> answer;
      {
        std::scoped_lock lock(state->mutex);
        auto it = state->packages.find(req.matches[1].str());
        if (it != state->packages.end()) answer = it->second;
      }
      // A query makes even a known package a 404.
      if (!answer || !req.params.empty()) {
        res.status = 404;
        return;
      }
      res.status = answer->status;
      // Moves the bytes out of this request's copy, leaving the stored answer whole. The providers
      // below share them, as they run after the handler returns.
      auto bytes = std::make_shared<const std::string>(std::move(answer->bytes));
      // Written piece by piece, as a large file would be, or trickled.
      auto write = [bytes, every = answer->trickle](std::size_t offset, httplib::DataSink& sink) {
        // 10000 bytes go out as 4096, 4096 and 1808; at offset 10000 done() ends a chunked body.
        // An empty package gets there on the first call.
        if (offset >= bytes->size()) {
          sink.done();
          return true;
        }
        if (every.count() > 0) std::this_thread::sleep_for(every);
        const std::size_t piece = every.count() > 0 ? 1 : piece_size;
        return sink.write(bytes->data() + offset, std::min(piece, bytes->size() - offset));
      };
      if (answer->length == PackageAnswer::Length::Endless) {
        // The operand is widened before the shift, since 4 << 30 does not fit an int.
        constexpr std::size_t bound = std::size_t{4} << 30;
        res.set_chunked_content_provider(
            "application/octet-stream", [bytes](std::size_t offset, httplib::DataSink& sink) {
              // The test for empty bytes also guards the modulo below against a zero divisor.
              if (offset >= bound || bytes->empty()) {
                sink.done();
                return true;
              }
              // A piece stops at the end of the bytes, so each round starts from their first byte.
              // With 10000 bytes, offset 8192 sends 1808, and the next call, at offset 10000,
              // starts again at 0.
              const std::size_t at = offset % bytes->size();
              return sink.write(bytes->data() + at, std::min(piece_size, bytes->size() - at));
            });
      } else if (answer->length == PackageAnswer::Length::Announced) {
        res.set_content_provider(bytes->size(), "application/octet-stream",
                                 [write](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                   return write(offset, sink);
                                 });
      } else {
        res.set_chunked_content_provider("application/octet-stream", write);
      }
    });
  };
}

std::expected<UpdateService::Servers, std::string> UpdateService::start_servers(
    std::vector<standin::StandinServer::Routes> beside) const {
  // Added last, so the other services' handlers are tried first where patterns overlap.
  beside.push_back(manifest_routes());
  auto api =
      standin::StandinServer::start("api.pelmora.test", standin::combine_routes(std::move(beside)));
  if (!api) return std::unexpected("api.pelmora.test: " + api.error().message);
  // If this start fails, returning destroys the API server, which stops it.
  auto updates = standin::StandinServer::start(update_host, package_routes());
  if (!updates) return std::unexpected(std::string(update_host) + ": " + updates.error().message);
  return Servers{std::move(*api), std::move(*updates)};
}

}  // namespace pelmora_desktop::test_support
