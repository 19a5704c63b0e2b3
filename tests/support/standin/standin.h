#pragma once
// Test-side view of a with-standins run: its names, addresses and certificates, and https servers
// that answer for those names. Any thread; a server is stopped by its owner or its destructor.
// Tests using it are declared with pelmora_standin_test(), which runs them under the wrapper.

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace pelmora_desktop::test_support::standin {

struct StandinError {
  enum class Code {
    NotInWrapper,         // PELMORA_STANDIN_DIR is unset: the test was not started by the wrapper
    RunFolderUnreadable,  // a file the wrapper writes is missing or malformed
    UnknownName,          // no stand-in serves that name
    CertificateUnusable,  // the TLS server refused the name's certificate or key
    BindFailed,           // the name's address and port could not be listened on
  };
  Code code;
  std::string message;
};

// What the sandbox trusts: the run's authority (the normal case) or only the system's store
// (`with-standins --untrusted`, the negative control).
enum class Trust { RunAuthority, SystemOnly };

struct Endpoint {
  std::string name;     // "api.pelmora.test"
  std::string address;  // "127.0.0.3": never 127.0.0.1
  std::filesystem::path certificate;
  std::filesystem::path key;
};

// How a stand-in speaks over TLS: HTTP/1.1 alone (cpp-httplib's own TLS server), or HTTP/2 where
// the client offers it in ALPN and HTTP/1.1 otherwise (a front of our own on nghttp2 that hands
// each request to the same routes). Routes see an HTTP/2 request's version as "HTTP/2".
enum class Protocol { Http1, Http2 };

namespace detail {
class Http2Front;
}

// Every stand-in listens on the standard https port, so URLs carry no port. The wrapper gives each
// run a network namespace of its own, so parallel runs never compete for it.
inline constexpr int standin_port = 443;

class RunFolder {
 public:
  // The folder named by PELMORA_STANDIN_DIR.
  static std::expected<RunFolder, StandinError> from_environment();
  static std::expected<RunFolder, StandinError> open(const std::filesystem::path& root);

  const std::filesystem::path& root() const { return root_; }
  Trust trust() const { return trust_; }
  // In address order; includes the rogue name.
  const std::vector<Endpoint>& endpoints() const { return endpoints_; }
  std::expected<Endpoint, StandinError> endpoint(std::string_view name) const;
  // A name outside the authority's constraints that it certified anyway: clients must refuse it.
  const Endpoint& rogue() const;
  bool is_rogue(const Endpoint& endpoint) const { return endpoint.name == rogue_name_; }
  std::filesystem::path authority_certificate() const { return root_ / "authority.crt"; }

 private:
  RunFolder() = default;

  std::filesystem::path root_;
  Trust trust_ = Trust::RunAuthority;
  std::vector<Endpoint> endpoints_;
  std::string rogue_name_;
};

class StandinServer {
 public:
  // Installs the test's handlers; called once, before the server accepts anything.
  using Routes = std::function<void(httplib::Server&)>;

  // Serves `endpoint` over https on its address and standin_port. Returns once connections are
  // accepted, so a client may connect right away.
  static std::expected<std::unique_ptr<StandinServer>, StandinError> start(
      const Endpoint& endpoint, const Routes& routes, Protocol protocol = Protocol::Http1);
  // The same for a name of the current run (RunFolder::from_environment()).
  static std::expected<std::unique_ptr<StandinServer>, StandinError> start(
      std::string_view name, const Routes& routes, Protocol protocol = Protocol::Http1);

  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;
  ~StandinServer();

  // Closes the listening socket and waits for the server thread; idempotent.
  void stop();

  const Endpoint& endpoint() const { return endpoint_; }
  // Requests answered over HTTP/2 (always 0 for an HTTP/1.1 stand-in).
  std::size_t http2_requests() const;
  // "https://pelmora.test"
  std::string origin() const { return "https://" + endpoint_.name; }

 private:
  explicit StandinServer(Endpoint endpoint);

  Endpoint endpoint_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::unique_ptr<detail::Http2Front> http2_;
  std::atomic<bool> loop_ended_{false};
  std::thread thread_;
};

// Installs each set of routes in turn, so that stand-ins of several services can share one name
// (the upload API and the update manifest both live on the API host).
StandinServer::Routes combine_routes(std::vector<StandinServer::Routes> routes);

}  // namespace pelmora_desktop::test_support::standin
