/*
 * Plays the upload service in two ways. UploadServiceStandIn runs real HTTP routes that lead to
 * handle(), which picks a canned reply, a responder or a 404, reads the body, records the request
 * and answers. RawServer works below HTTP, on a plain socket: it reads a request, sends scripted
 * bytes and ends the connection in a scripted way. In both, server threads and tests share state
 * under a mutex; the first also has a condition variable, on which tests wait for requests and
 * stalled handlers wait for release().
 */
#include "tests/support/upload_service/upload_service.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <httplib.h>

namespace pelmora_desktop::test_support {

namespace {

// The parameters are unsigned char because tolower() is undefined for negative values, which a
// plain char can hold. Names of different length are unequal.
bool same_name(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// Gives the first of several headers with the same name; header_count() tells whether there are
// more.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (same_name(key, name)) {
      return value;
    }
  }
  return std::nullopt;
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
  return static_cast<std::size_t>(std::ranges::count_if(
      headers, [&](const auto& entry) { return same_name(entry.first, name); }));
}

// Holds references to cpp-httplib's objects, so it is good only during the handler call. The
// reader is null for methods registered without a body.
struct UploadServiceStandIn::Handling {
  const httplib::Request& request;
  httplib::Response& response;
  const httplib::ContentReader* reader;
};

// The handlers keep `this`, so the server must stop before this object goes. The patterns match
// any path, which leaves it to handle() to refuse unknown targets and still record them.
void UploadServiceStandIn::install_routes(httplib::Server& server) {
  auto with_body = [this](const httplib::Request& request, httplib::Response& response,
                          const httplib::ContentReader& reader) {
    Handling handling{request, response, &reader};
    handle(handling);
  };
  auto without_body = [this](const httplib::Request& request, httplib::Response& response) {
    Handling handling{request, response, nullptr};
    handle(handling);
  };
  server.Post(".*", with_body);
  server.Put(".*", with_body);
  server.Get(".*", without_body);
  server.Delete(".*", without_body);
  server.Options(".*", without_body);
}

std::expected<std::unique_ptr<UploadServiceStandIn>, standin::StandinError>
UploadServiceStandIn::start_https(std::string_view name, standin::Protocol protocol,
                                  const standin::StandinServer::Routes& before) {
  std::unique_ptr<UploadServiceStandIn> standin(new UploadServiceStandIn());
  auto* self = standin.get();
  // `before` can be captured by reference because start() installs the routes before it returns.
  // Its routes go in first: the catch-all patterns would otherwise take every request they were
  // meant for.
  auto server = standin::StandinServer::start(
      name,
      [self, &before](httplib::Server& routes) {
        if (before) before(routes);
        self->install_routes(routes);
      },
      protocol);
  if (!server) return std::unexpected(server.error());
  standin->https_ = std::move(*server);
  return standin;
}

std::unique_ptr<UploadServiceStandIn> UploadServiceStandIn::start(std::string address) {
  std::unique_ptr<UploadServiceStandIn> standin(new UploadServiceStandIn());
  standin->address_ = address;
  standin->server_ = std::make_unique<httplib::Server>();
  auto& server = *standin->server_;
  auto* self = standin.get();
  self->install_routes(server);
  // An idle kept-alive connection can occupy a server thread for up to this many seconds, which
  // the destructor might have to wait out.
  server.set_keep_alive_timeout(1);
  standin->port_ = server.bind_to_any_port(address);
  if (standin->port_ <= 0) {
    return nullptr;
  }
  standin->thread_ = std::thread([self] { self->server_->listen_after_bind(); });
  // stop() only reaches a running server loop: a test that sent nothing must still end.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!server.is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      server.stop();
      standin->thread_.join();
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return standin;
}

UploadServiceStandIn::~UploadServiceStandIn() {
  // Comes first because a handler waiting in stall() would keep its server thread from ending, and
  // the stop below waits for those threads.
  release();
  if (https_) {
    https_->stop();
    return;
  }
  server_->stop();
  if (thread_.joinable()) {
    thread_.join();
  }
}

std::string UploadServiceStandIn::base_url() const {
  return https_ ? https_->origin() : fmt::format("http://{}:{}", address_, port_);
}

std::size_t UploadServiceStandIn::http2_requests() const {
  return https_ ? https_->http2_requests() : 0;
}

// Replaces what is left of an earlier list for the same pair. The target is matched whole, with
// its query; an empty list counts as no canned reply.
void UploadServiceStandIn::set_replies(std::string method, std::string target,
                                       std::vector<CannedReply> replies) {
  std::lock_guard lock(mutex_);
  replies_[{std::move(method), std::move(target)}] = std::move(replies);
}

void UploadServiceStandIn::respond(std::string method, std::string path_prefix,
                                   Responder responder) {
  std::lock_guard lock(mutex_);
  responders_[{std::move(method), std::move(path_prefix)}] = std::move(responder);
}

// The longest matching prefix wins, and the query is left out of the match. With "/files/" and
// "/files/a/" registered, "/files/a/1?x=2" goes to the second. The result is a copy, so handle()
// can call it without the lock, and a responder may then use this object's own methods.
UploadServiceStandIn::Responder UploadServiceStandIn::responder_for(
    const std::string& method, const std::string& target) const {
  const std::string_view path = std::string_view(target).substr(0, target.find('?'));
  std::lock_guard lock(mutex_);
  const Responder* best = nullptr;
  std::size_t best_length = 0;
  for (const auto& [key, responder] : responders_) {
    // The null test lets an empty prefix match when nothing else has, since its length of 0 is not
    // greater than best_length.
    if (key.first == method && path.starts_with(key.second) &&
        (best == nullptr || key.second.size() > best_length)) {
      best = &responder;
      best_length = key.second.size();
    }
  }
  return best != nullptr ? *best : Responder{};
}

std::vector<RecordedRequest> UploadServiceStandIn::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// Stalls are counted and not taken back, so one that began before this call is seen at once. False
// means the deadline passed first.
bool UploadServiceStandIn::wait_for_stall(std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return stalls_ > 0; });
}

// Requests whose body broke off count too, as handle() records them as well.
bool UploadServiceStandIn::wait_for_requests(std::size_t count,
                                             std::chrono::milliseconds deadline) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, deadline, [&] { return requests_.size() >= count; });
}

// The flag stays set, so this frees the handlers that wait now and lets later calls of stall()
// return at once.
void UploadServiceStandIn::release() {
  {
    std::lock_guard lock(mutex_);
    released_ = true;
  }
  changed_.notify_all();
}

std::optional<CannedReply> UploadServiceStandIn::take_reply(const std::string& method,
                                                            const std::string& target) {
  std::lock_guard lock(mutex_);
  auto found = replies_.find({method, target});
  if (found == replies_.end() || found->second.empty()) {
    return std::nullopt;
  }
  auto reply = found->second.front();
  // The last reply is kept and repeats: a list of A and B answers A, B, B and so on.
  if (found->second.size() > 1) {
    found->second.erase(found->second.begin());
  }
  return reply;
}

// The count goes up before the wait, so that wait_for_stall() can wake. Waiting gives up the
// mutex, which leaves tests free to read requests or call release() meanwhile.
void UploadServiceStandIn::stall() {
  std::unique_lock lock(mutex_);
  ++stalls_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return released_; });
}

void UploadServiceStandIn::handle(Handling& handling) {
  const auto& request = handling.request;
  auto canned = take_reply(request.method, request.target);
  // A canned reply takes precedence, and the responders are not even looked up. Once a canned list
  // is set for a target, its last reply therefore keeps hiding them.
  auto responder = canned ? Responder{} : responder_for(request.method, request.target);
  CannedReply reply;
  if (canned) {
    reply = std::move(*canned);
  } else if (!responder) {
    reply.status = 404;
    reply.content_type = "text/plain";
  }
  RecordedRequest recorded;
  recorded.method = request.method;
  recorded.target = request.target;
  recorded.version = request.version;
  // cpp-httplib files the peer's addresses among the headers; they never came over the wire.
  for (const auto& [name, value] : request.headers) {
    if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
        name != "LOCAL_PORT") {
      recorded.headers.emplace_back(name, value);
    }
  }
  bool stalled = false;
  if (handling.reader != nullptr) {
    // With a responder, `reply` still has its default values here, so keep_body and
    // stall_after_body_bytes of the answer it later returns have no say in how the body is read.
    // The byte count grows even when the bytes are not kept.
    recorded.body_complete = (*handling.reader)([&](const char* data, std::size_t length) {
      if (reply.keep_body) {
        recorded.body.append(data, length);
      }
      recorded.body_bytes += length;
      // Tests for at least the limit, as a piece can jump over it: with a limit of 1000 and pieces
      // of 700, the stall comes at 1400. It happens inside the reader, so nothing more is taken
      // from the client until release(). The flag keeps it to once per request.
      if (reply.stall_after_body_bytes && !stalled &&
          recorded.body_bytes >= *reply.stall_after_body_bytes) {
        stalled = true;
        stall();
      }
      return true;
    });
  }
  // Answered before it is recorded, so that whoever waits for the request sees what the
  // responder did with it.
  if (responder && recorded.body_complete) {
    reply = responder(recorded);
  }
  const bool body_complete = recorded.body_complete;
  {
    std::lock_guard lock(mutex_);
    // Moved, not copied: a large kept body would otherwise be held twice.
    requests_.push_back(std::move(recorded));
  }
  changed_.notify_all();
  // Reached when the body ended short of the limit, when there was none, or when a responder's
  // answer asks for a stall. The request is already recorded, so a test can inspect it while the
  // answer is held back.
  if (reply.stall_after_body_bytes && !stalled) {
    stall();
  }
  // A request whose body broke off is recorded but gets none of the reply's status, headers or
  // content.
  if (!body_complete) {
    return;
  }
  handling.response.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    handling.response.set_header(name, value);
  }
  // These answers have no body on the wire; cpp-httplib would send one and spoil the connection.
  bool bodiless = reply.status < 200 || reply.status == 204 || reply.status == 304;
  if (!bodiless) {
    handling.response.set_content(reply.body, reply.content_type.c_str());
  }
}

// Gives null when the socket cannot be made or bound. The script is stored before the thread
// starts, as the thread reads it without the lock.
std::unique_ptr<RawServer> RawServer::start(std::string address, Script script) {
  std::unique_ptr<RawServer> server(new RawServer());
  server->address_ = address;
  server->script_ = std::move(script);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  // Stored at once, so that the failures below close the socket through the destructor.
  server->listener_ = fd;
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = 0;
  // Only a numeric IPv4 address is accepted; inet_pton() does not resolve host names.
  if (::inet_pton(AF_INET, address.c_str(), &where.sin_addr) != 1 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where) != 0 || ::listen(fd, 8) != 0) {
    return nullptr;
  }
  socklen_t length = sizeof where;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &length);
  // Binding to port 0 let the system choose, so the real port is read back, in network byte order.
  server->port_ = ntohs(where.sin_port);
  server->thread_ = std::thread([raw = server.get()] { raw->run(); });
  return server;
}

RawServer::~RawServer() {
  stop();
}

// The order matters: the thread polls the listener and adds to held_, so both are closed only
// after it is joined. That is also why held_ needs no lock here. A second call finds nothing left
// to do.
void RawServer::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  if (thread_.joinable()) {
    thread_.join();
  }
  for (int held : held_) {
    ::close(held);
  }
  held_.clear();
  if (listener_ >= 0) {
    ::close(listener_);
    listener_ = -1;
  }
}

std::string RawServer::base_url() const {
  return fmt::format("http://{}:{}", address_, port_);
}

std::size_t RawServer::answered() const {
  std::lock_guard lock(mutex_);
  return answered_;
}

std::uint64_t RawServer::bytes_sent() const {
  std::lock_guard lock(mutex_);
  return bytes_sent_;
}

// Connections are served one at a time on this thread; others wait in the listen queue until
// serve() returns.
void RawServer::run() {
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  // Short polls so that the destructor never waits long for this thread.
  while (!stopping()) {
    pollfd waiting{listener_, POLLIN, 0};
    // A timeout and an error both lead back to the stop flag, which is thus checked about every 50
    // ms.
    if (::poll(&waiting, 1, 50) <= 0) {
      continue;
    }
    int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection >= 0) {
      serve(connection);
    }
  }
}

namespace {

std::optional<std::size_t> request_content_length(std::string_view head) {
  std::string lower(head);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  // The leading line break ties the match to the start of a header line, so a longer name that
  // ends the same way does not count.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return std::nullopt;
  }
  // 17 is the length of the text searched for, line break and colon included. strtoull() skips
  // blanks and stops at the first character that is no digit, so the headers that follow do no
  // harm; a value without digits gives 0.
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

}  // namespace

// Reads until the script is satisfied, sends the reply, then carries out the ending. It owns the
// descriptor and closes it on each way out except Hold, which leaves it to stop().
void RawServer::serve(int connection) {
  auto stopping = [this] {
    std::lock_guard lock(mutex_);
    return stopping_;
  };
  auto count_sent = [this](std::size_t n) {
    std::lock_guard lock(mutex_);
    bytes_sent_ += n;
  };
  std::string received;
  std::optional<std::size_t> body_start;
  std::size_t body_wanted = script_.read_body;
  bool client_gone = false;
  while (!stopping()) {
    // Applies once the head is complete. With 0 bytes wanted, the reply goes out right after the
    // head, whether or not a body is still coming.
    if (body_start && received.size() - *body_start >= body_wanted) {
      break;
    }
    pollfd reading{connection, POLLIN, 0};
    if (::poll(&reading, 1, 50) <= 0) {
      continue;
    }
    char buffer[65536];
    auto n = ::recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) {
      client_gone = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
    if (!body_start) {
      // Searches all that has arrived, so an end of head split over two reads is found. For a head
      // of 120 bytes before the blank line, the body starts at 124.
      if (auto end = received.find("\r\n\r\n"); end != std::string::npos) {
        body_start = end + 4;
        if (body_wanted == whole_body) {
          // The length can be known only now that the head is there. Without a Content-Length
          // header, no body is waited for.
          body_wanted = request_content_length(received.substr(0, end)).value_or(0);
        }
      }
    }
    // Only the head is kept: a large body would otherwise pile up here.
    if (body_start && received.size() > *body_start + (1 << 20)) {
      auto seen = received.size() - *body_start;
      received.resize(*body_start);
      received.append(seen, '\0');
    }
  }
  auto send_all = [&](std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE it would
      // raise ends the process by default. A send may take only part of the bytes, hence the loop.
      auto n = ::send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        return false;
      }
      count_sent(static_cast<std::size_t>(n));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  if (client_gone || stopping() || !send_all(script_.reply)) {
    ::close(connection);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    // Counted before the ending is played, so a test can tell that the reply is out while a long
    // ending still runs.
    ++answered_;
  }
  switch (script_.ending) {
    case Ending::Reset: {
      // Linger 0 makes close() send a reset instead of an orderly end.
      linger hard{1, 0};
      ::setsockopt(connection, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      ::close(connection);
      return;
    }
    case Ending::Close:
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
      return;
    // The client gets the reply and then silence, with the connection open until stop() closes it.
    case Ending::Hold: {
      std::lock_guard lock(mutex_);
      held_.push_back(connection);
      return;
    }
    case Ending::Endless: {
      const std::string filler(65536, 'x');
      std::uint64_t sent = 0;
      // Ends at 256 MiB even if the client keeps reading, which is 4096 full sends of the filler.
      while (!stopping() && sent < (std::uint64_t{256} << 20)) {
        pollfd writing{connection, POLLOUT, 0};
        if (::poll(&writing, 1, 50) <= 0) {
          continue;
        }
        // Does not block when the socket's buffer is full, so a client that stops reading cannot
        // keep this thread from seeing the stop flag.
        auto n = ::send(connection, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
          continue;
        }
        if (n <= 0) {
          break;
        }
        count_sent(static_cast<std::size_t>(n));
        sent += static_cast<std::uint64_t>(n);
      }
      ::close(connection);
      return;
    }
    case Ending::Trickle: {
      const std::string filler(script_.trickle.piece, 'x');
      // Each piece follows a pause, the first included. With pieces of 1000 and 2500 bytes in all,
      // 1000, 1000 and 500 go out.
      for (std::size_t sent = 0; sent < script_.trickle.bytes && !stopping();) {
        // Waits in short steps, so that the destructor never waits long for this thread.
        const auto due = std::chrono::steady_clock::now() + script_.trickle.every;
        while (!stopping() && std::chrono::steady_clock::now() < due) {
          // The due time can pass between the loop's test and this subtraction; the negative wait
          // that results returns at once.
          std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
              due - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
        }
        const auto n = std::min(filler.size(), script_.trickle.bytes - sent);
        if (stopping() || !send_all(std::string_view(filler).substr(0, n))) {
          break;
        }
        sent += n;
      }
      ::shutdown(connection, SHUT_WR);
      ::close(connection);
      return;
    }
  }
}

}  // namespace pelmora_desktop::test_support
