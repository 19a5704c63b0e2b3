/*
 * Turns the text files of a run folder into a list of endpoints and serves one of them over TLS. A
 * start by name reads the folder afresh, looks the endpoint up and passes a copy on to the start
 * by endpoint. There the protocol decides which members come to life: the HTTP/2 front, or a
 * cpp-httplib server with a thread for its loop. That thread and its owner share loop_ended_,
 * which start() and stop() poll beside is_running(), because the loop must be known to run or to
 * have ended before it is stopped. Failures come back as StandinError values.
 */
#include "tests/support/standin/standin.h"

#include "tests/support/standin/http2_front.h"

#include <fmt/core.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace pelmora_desktop::test_support::standin {
namespace {

std::unexpected<StandinError> fail(StandinError::Code code, std::string message) {
  return std::unexpected(StandinError{code, std::move(message)});
}

std::expected<std::string, StandinError> read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) {
    return fail(StandinError::Code::RunFolderUnreadable,
                fmt::format("cannot read {}", path.string()));
  }
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Without a newline, find() gives npos and the whole text is the line; empty text gives an empty
// line.
std::string first_line(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

// Names become file names below certs/; anything but a plain host name means a broken folder.
bool plain_host_name(std::string_view name) {
  // The emptiness test comes first because front() on an empty view is undefined.
  // "api.pelmora.test" passes; "../x", ".hidden", "a/b" and anything in upper case do not.
  return !name.empty() && name.front() != '.' && name.find("..") == std::string_view::npos &&
         std::ranges::all_of(name, [](char c) {
           return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
         });
}

}  // namespace

std::expected<RunFolder, StandinError> RunFolder::from_environment() {
  const char* root = std::getenv("PELMORA_STANDIN_DIR");
  // An empty value counts as unset: open("") would look for the files in the working directory.
  if (root == nullptr || *root == '\0') {
    return fail(StandinError::Code::NotInWrapper,
                "PELMORA_STANDIN_DIR is unset: run this under tests/support/standin/with-standins");
  }
  return open(root);
}

std::expected<RunFolder, StandinError> RunFolder::open(const std::filesystem::path& root) {
  RunFolder folder;
  folder.root_ = root;

  // The first line must match one of the two words exactly. A trailing blank makes it unknown,
  // which is an error and not a fall back to the default trust.
  auto trust = read_file(root / "trust");
  if (!trust) return std::unexpected(trust.error());
  if (first_line(*trust) == "run-authority") {
    folder.trust_ = Trust::RunAuthority;
  } else if (first_line(*trust) == "system-only") {
    folder.trust_ = Trust::SystemOnly;
  } else {
    return fail(StandinError::Code::RunFolderUnreadable,
                fmt::format("unknown trust '{}'", first_line(*trust)));
  }

  auto rogue = read_file(root / "rogue_name");
  if (!rogue) return std::unexpected(rogue.error());
  folder.rogue_name_ = first_line(*rogue);

  auto endpoints = read_file(root / "endpoints");
  if (!endpoints) return std::unexpected(endpoints.error());
  std::istringstream lines(*endpoints);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    Endpoint endpoint;
    // Fields are split at white space and anything after the second is ignored. A blank line fails
    // too, since there is no name to extract. The name is checked here because the next step
    // builds file paths from it.
    if (!(fields >> endpoint.name >> endpoint.address) || !plain_host_name(endpoint.name)) {
      return fail(StandinError::Code::RunFolderUnreadable,
                  fmt::format("bad endpoints line '{}'", line));
    }
    // The paths are only put together here. A certificate or key that is not there shows when a
    // server is started for the endpoint.
    endpoint.certificate = root / "certs" / (endpoint.name + ".crt");
    endpoint.key = root / "certs" / (endpoint.name + ".key");
    folder.endpoints_.push_back(std::move(endpoint));
  }
  // This also turns away an empty rogue name, as no endpoint's name can be empty.
  if (!std::ranges::any_of(folder.endpoints_,
                           [&](const Endpoint& e) { return e.name == folder.rogue_name_; })) {
    return fail(StandinError::Code::RunFolderUnreadable,
                fmt::format("the rogue name '{}' has no endpoint", folder.rogue_name_));
  }
  return folder;
}

std::expected<Endpoint, StandinError> RunFolder::endpoint(std::string_view name) const {
  // The first match wins if a name is listed twice. The result is a copy, so it stays usable after
  // the folder is gone, as in StandinServer::start(), where the folder is a local.
  auto found = std::ranges::find(endpoints_, name, &Endpoint::name);
  if (found == endpoints_.end()) {
    return fail(StandinError::Code::UnknownName, fmt::format("no stand-in for '{}'", name));
  }
  return *found;
}

const Endpoint& RunFolder::rogue() const {
  // open() made sure it is there.
  return *std::ranges::find(endpoints_, rogue_name_, &Endpoint::name);
}

StandinServer::StandinServer(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

// A std::thread that is destroyed while joinable ends the process, so the loop has to be joined
// before the members go.
StandinServer::~StandinServer() {
  stop();
}

std::expected<std::unique_ptr<StandinServer>, StandinError> StandinServer::start(
    std::string_view name, const Routes& routes, Protocol protocol) {
  auto folder = RunFolder::from_environment();
  if (!folder) return std::unexpected(folder.error());
  auto endpoint = folder->endpoint(name);
  if (!endpoint) return std::unexpected(endpoint.error());
  return start(*endpoint, routes, protocol);
}

std::size_t StandinServer::http2_requests() const {
  return http2_ ? http2_->requests() : 0;
}

std::expected<std::unique_ptr<StandinServer>, StandinError> StandinServer::start(
    const Endpoint& endpoint, const Routes& routes, Protocol protocol) {
  // The constructor is private, which rules out make_unique. Every early return below destroys
  // this object and so runs stop(), which copes with a server that has no thread yet.
  std::unique_ptr<StandinServer> self(new StandinServer(endpoint));
  if (protocol == Protocol::Http2) {
    auto front = detail::Http2Front::start(endpoint, routes);
    if (!front) return std::unexpected(front.error());
    self->http2_ = std::move(*front);
    return self;
  }
  self->server_ =
      std::make_unique<httplib::SSLServer>(endpoint.certificate.c_str(), endpoint.key.c_str());
  if (!self->server_->is_valid()) {
    return fail(StandinError::Code::CertificateUnusable,
                fmt::format("TLS server refused {} / {}", endpoint.certificate.string(),
                            endpoint.key.string()));
  }
  // The library's default also sets SO_REUSEPORT, which would let a second server for the same
  // name bind beside the first and silently share its connections.
  self->server_->set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // An empty std::function would throw when called. Handlers go in before the port is bound, so no
  // client can meet a server without them.
  if (routes) routes(*self->server_);
  if (!self->server_->bind_to_port(endpoint.address, standin_port)) {
    return fail(StandinError::Code::BindFailed,
                fmt::format("cannot listen on {}:{} for {}", endpoint.address, standin_port,
                            endpoint.name));
  }

  // The socket already queues connections, but stop() only reaches a running server loop: wait
  // for it here so that a client may connect and a test may stop as soon as this returns.
  StandinServer* raw = self.get();
  // The thread keeps a plain pointer: the object stays at its heap address when the unique_ptr
  // moves to the caller, and stop() joins the thread before the object dies. The flag is set
  // however the loop ends, so that those waiting for it do not wait for a loop that has already
  // failed.
  self->thread_ = std::thread([raw] {
    raw->server_->listen_after_bind();
    raw->loop_ended_.store(true);
  });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!raw->server_->is_running() && !raw->loop_ended_.load() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!raw->server_->is_running()) {
    return fail(StandinError::Code::BindFailed,
                fmt::format("the server loop for {} did not start", endpoint.name));
  }
  return self;
}

// The returned function owns the list, so it may outlive the caller's. Order matters: cpp-httplib
// takes the first registered handler that matches, so earlier sets win where patterns overlap.
// Empty sets are skipped.
StandinServer::Routes combine_routes(std::vector<StandinServer::Routes> routes) {
  return [routes = std::move(routes)](httplib::Server& server) {
    for (const auto& install : routes) {
      if (install) install(server);
    }
  };
}

void StandinServer::stop() {
  if (http2_) http2_->stop();
  if (!thread_.joinable()) return;
  // The server ignores stop() until its loop runs, and must not be stopped twice.
  while (!server_->is_running() && !loop_ended_.load()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!loop_ended_.load()) server_->stop();
  thread_.join();
}

}  // namespace pelmora_desktop::test_support::standin
