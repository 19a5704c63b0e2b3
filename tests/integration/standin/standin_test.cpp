// Runs twice under with-standins: normally, and with --untrusted as the negative control. The
// clients below use each TLS stack's default verification and no trust option of their own, as
// the program does: libcurl with OpenSSL, and GIO with glib-networking (WebKit's stack).
#include "tests/support/standin/standin.h"

#include <curl/curl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <pelmora/build_settings.h>
#include <sys/socket.h>

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <ostream>
#include <set>

#include "tests/support/files.h"

namespace pelmora_desktop::test_support::standin {
namespace {

// Both clients translate their library's result into these values, so one expectation serves them
// both. NotConnected also takes in failures that are no certificate refusal, such as a timeout or
// a reply that is not a 200.
enum class Verdict {
  Answered,                // the handshake passed and the stand-in answered
  UnknownIssuer,           // refused: the issuer is not trusted
  OutsideNameConstraints,  // refused: the issuer may not certify that name
  OtherRefusal,            // refused for another certificate reason
  NotConnected,            // no TLS handshake took place at all
};

// Lets GoogleTest print a verdict by name when a comparison fails.
std::ostream& operator<<(std::ostream& out, Verdict verdict) {
  switch (verdict) {
    case Verdict::Answered:
      return out << "Answered";
    case Verdict::UnknownIssuer:
      return out << "UnknownIssuer";
    case Verdict::OutsideNameConstraints:
      return out << "OutsideNameConstraints";
    case Verdict::OtherRefusal:
      return out << "OtherRefusal";
    case Verdict::NotConnected:
      return out << "NotConnected";
  }
  // The switch has no default, so a compiler can warn about an enumerator without a case. Only a
  // value outside the enumeration gets here.
  return out << "?";
}

struct Outcome {
  Verdict verdict;
  std::string detail;  // the body when answered, else what the client said
};

// Without the wrapper's hosts file the names do not resolve, so the negative control connects to
// the stand-in's address itself while still checking the certificate against the name: the only
// difference between the two runs is then trust.
enum class Route { ByName, ByAddress };

// The route follows from the kind of run and not from the client, so both clients reach the
// servers the same way within one run.
Route route_for(const RunFolder& run) {
  return run.trust() == Trust::RunAuthority ? Route::ByName : Route::ByAddress;
}

// Serves as libcurl's write callback. libcurl takes any return value other than the number of
// bytes offered as an error and aborts the transfer, so the full product is returned.
size_t append_to_string(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

Outcome fetch_with_curl(const Endpoint& endpoint, Route route) {
  CURL* curl = curl_easy_init();
  std::string body;
  const std::string url = "https://" + endpoint.name + "/";
  // The form is name:port:address. curl applies such an entry only to the same host and port, so
  // it works for the URL above, which names no port, when standin_port is the https default, 443.
  // The URL keeps the name, and with it the name the certificate is checked against.
  const std::string pin = fmt::format("{}:{}:{}", endpoint.name, standin_port, endpoint.address);
  curl_slist* resolve =
      route == Route::ByAddress ? curl_slist_append(nullptr, pin.c_str()) : nullptr;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // A null list, as on the ByName route, leaves the lookup to the system. curl does not copy the
  // list, so it is freed only after the handle is cleaned up.
  curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a deadline, not a measurement
  const CURLcode code = curl_easy_perform(curl);
  long verify_result = X509_V_OK;
  // Has to be read before the cleanup, which ends the handle. The curl code only says that
  // verification failed; OpenSSL's own result tells why.
  curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verify_result);
  curl_easy_cleanup(curl);
  curl_slist_free_all(resolve);

  if (code == CURLE_OK) return {Verdict::Answered, body};
  const std::string said =
      fmt::format("curl {}: {} (verify {})", static_cast<int>(code), curl_easy_strerror(code),
                  X509_verify_cert_error_string(verify_result));
  // Only this code stands for a refused certificate. Everything else, a refused connection or a
  // timeout included, must not pass for a trust decision.
  if (code != CURLE_PEER_FAILED_VERIFICATION) return {Verdict::NotConnected, said};
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
      return {Verdict::UnknownIssuer, said};
    case X509_V_ERR_PERMITTED_VIOLATION:
    case X509_V_ERR_EXCLUDED_VIOLATION:
      return {Verdict::OutsideNameConstraints, said};
    default:
      return {Verdict::OtherRefusal, said};
  }
}

// GIO emits the signal only when its own check of the certificate found errors. The flags
// therefore stay at the caller's initial 0 when the certificate was accepted or never looked at,
// and fetch_with_gio relies on that to tell the two kinds of failure apart.
gboolean record_certificate_errors(GTlsConnection*, GTlsCertificate*, GTlsCertificateFlags errors,
                                   gpointer seen) {
  *static_cast<GTlsCertificateFlags*>(seen) = errors;
  return FALSE;  // refuse, as WebKit does unless told to ignore TLS errors
}

Outcome fetch_with_gio(const Endpoint& endpoint, Route route) {
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_socket_client_set_timeout(client, 60);  // a deadline, not a measurement
  g_autoptr(GError) error = nullptr;
  const std::string& host = route == Route::ByName ? endpoint.name : endpoint.address;
  g_autoptr(GSocketConnection) tcp =
      g_socket_client_connect_to_host(client, host.c_str(), standin_port, nullptr, &error);
  if (tcp == nullptr) return {Verdict::NotConnected, error->message};

  // The identity is the name on both routes, even when the socket went to a bare address. It is
  // what the certificate is matched against, so connecting by address does not relax the check.
  g_autoptr(GSocketConnectable) identity =
      g_network_address_new(endpoint.name.c_str(), standin_port);
  g_autoptr(GIOStream) tls = g_tls_client_connection_new(G_IO_STREAM(tcp), identity, &error);
  if (tls == nullptr) return {Verdict::NotConnected, error->message};  // no TLS back end
  GTlsCertificateFlags seen = GTlsCertificateFlags(0);
  // Connected before the handshake, because the signal is emitted during it.
  g_signal_connect(tls, "accept-certificate", G_CALLBACK(record_certificate_errors), &seen);

  if (!g_tls_connection_handshake(G_TLS_CONNECTION(tls), nullptr, &error)) {
    const std::string said = fmt::format("{} (flags {:#x})", error->message, unsigned(seen));
    // The handshake failed without a certificate error being recorded, so the cause lies elsewhere
    // and says nothing about trust.
    if (seen == 0) return {Verdict::NotConnected, said};
    // GnuTLS reports a name-constraint failure of the issuer as a generic error, never as an
    // unknown issuer or a wrong identity.
    if (seen & G_TLS_CERTIFICATE_UNKNOWN_CA) return {Verdict::UnknownIssuer, said};
    // Compared for equality, not as a mask: a generic error together with another flag, such as an
    // expired certificate, falls through to OtherRefusal.
    if (seen == G_TLS_CERTIFICATE_GENERIC_ERROR) return {Verdict::OutsideNameConstraints, said};
    return {Verdict::OtherRefusal, said};
  }

  // "Connection: close" makes the server end the stream after its answer. The read loop below
  // depends on it, since it reads to the end and does not interpret a Content-Length.
  const std::string request =
      fmt::format("GET / HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", endpoint.name);
  GOutputStream* out = g_io_stream_get_output_stream(tls);
  if (!g_output_stream_write_all(out, request.data(), request.size(), nullptr, nullptr, &error)) {
    return {Verdict::NotConnected, error->message};
  }
  std::string response;
  GInputStream* in = g_io_stream_get_input_stream(tls);
  char buffer[4096];
  for (;;) {
    const gssize got = g_input_stream_read(in, buffer, sizeof buffer, nullptr, &error);
    // An error ends the loop just as the end of the stream does. Whether enough arrived is decided
    // afterwards from the status line and the blank line after the headers.
    if (got <= 0) break;  // end of stream, or a close without TLS close_notify
    response.append(buffer, std::size_t(got));
  }
  const auto body = response.find("\r\n\r\n");
  if (!response.starts_with("HTTP/1.1 200") || body == std::string::npos) {
    return {Verdict::NotConnected, "bad response: " + response};
  }
  // The 4 skips the "\r\n\r\n" itself: found at position 120, the body starts at 124.
  return {Verdict::Answered, response.substr(body + 4)};
}

// A plain function pointer is enough to run both clients through the same test body; the name
// becomes the suffix of the test's name.
struct Client {
  std::string_view name;
  Outcome (*fetch)(const Endpoint&, Route);
};

void PrintTo(const Client& client, std::ostream* out) {
  *out << client.name;
}

class StandinRun : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so run() may dereference the optional
  // without a check.
  void SetUp() override {
    auto folder = RunFolder::from_environment();
    ASSERT_TRUE(folder.has_value()) << folder.error().message;
    run_.emplace(std::move(*folder));
  }
  const RunFolder& run() const { return *run_; }

 private:
  std::optional<RunFolder> run_;
};

// Each stand-in answers with its own name, so a client that reached the wrong server shows it.
std::vector<std::unique_ptr<StandinServer>> serve_every_name(const RunFolder& run) {
  std::vector<std::unique_ptr<StandinServer>> servers;
  for (const Endpoint& endpoint : run.endpoints()) {
    // The name is copied into the outer lambda and again into the route, which answers long after
    // this iteration is over.
    auto server = StandinServer::start(endpoint, [name = endpoint.name](httplib::Server& routes) {
      routes.Get("/", [name](const httplib::Request&, httplib::Response& response) {
        response.set_content(name, "text/plain");
      });
    });
    // A server that fails to start is reported and left out, so one pass names every failing
    // endpoint. The caller sees the gap by comparing the number of servers with the number of
    // endpoints.
    if (!server) {
      ADD_FAILURE() << endpoint.name << ": " << server.error().message;
      continue;
    }
    servers.push_back(std::move(*server));
  }
  return servers;
}

// Without the run's authority every issuer is unknown, the rogue endpoint's too, so the kind of
// run is asked first. The name constraint only shows once the authority itself is accepted.
Verdict expected_verdict(const RunFolder& run, const Endpoint& endpoint) {
  if (run.trust() == Trust::SystemOnly) return Verdict::UnknownIssuer;
  return run.is_rogue(endpoint) ? Verdict::OutsideNameConstraints : Verdict::Answered;
}

class StandinTls : public StandinRun, public ::testing::WithParamInterface<Client> {};

TEST_P(StandinTls, AnswersOnlyWhereTheRunsAuthorityIsTrustedAndMayCertifyTheName) {
  // Kept until the end of the test: the servers have to be up while the clients connect.
  auto servers = serve_every_name(run());
  ASSERT_EQ(servers.size(), run().endpoints().size());
  for (const Endpoint& endpoint : run().endpoints()) {
    const Outcome outcome = GetParam().fetch(endpoint, route_for(run()));
    EXPECT_EQ(outcome.verdict, expected_verdict(run(), endpoint))
        << endpoint.name << " at " << endpoint.address << ": " << outcome.detail;
    if (outcome.verdict == Verdict::Answered) {
      EXPECT_EQ(outcome.detail, endpoint.name) << "reached the wrong stand-in";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, StandinTls,
                         ::testing::Values(Client{"curl_openssl", fetch_with_curl},
                                           Client{"gio_gnutls", fetch_with_gio}),
                         [](const auto& info) { return std::string(info.param.name); });

// Returns the distinct IPv4 addresses in text form, sorted, so a comparison does not depend on the
// resolver's order. Asking for one socket type avoids an entry per type for the same address.
std::vector<std::string> resolve_ipv4(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::vector<std::string> addresses;
  // A name that does not resolve gives an empty list and no test failure; outside the wrapper that
  // is the expected result.
  if (getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) return addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char text[NI_MAXHOST];
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0) {
      addresses.emplace_back(text);
    }
  }
  freeaddrinfo(found);
  std::ranges::sort(addresses);
  // unique() moves the repeats to the tail and returns that tail, so erasing from its beginning
  // leaves one of each. It only sees neighbours, hence the sort before it.
  addresses.erase(std::ranges::unique(addresses).begin(), addresses.end());
  return addresses;
}

TEST_F(StandinRun, GivesEveryNameItsOwnLoopbackAddressAwayFromLocalPages) {
  std::set<std::string> taken;
  for (const Endpoint& endpoint : run().endpoints()) {
    EXPECT_TRUE(endpoint.address.starts_with("127.")) << endpoint.name << " " << endpoint.address;
    EXPECT_NE(endpoint.address, "127.0.0.1") << endpoint.name;
    // insert() reports false for an address already in the set, which is how a shared one is
    // noticed.
    EXPECT_TRUE(taken.insert(endpoint.address).second) << endpoint.address << " is shared";
  }
}

TEST_F(StandinRun, ResolvesTheNamesOnlyInsideTheWrapper) {
  for (const Endpoint& endpoint : run().endpoints()) {
    const auto addresses = resolve_ipv4(endpoint.name);
    if (run().trust() == Trust::RunAuthority) {
      EXPECT_EQ(addresses, std::vector<std::string>{endpoint.address}) << endpoint.name;
    } else {
      EXPECT_TRUE(addresses.empty()) << endpoint.name << " resolves outside the wrapper";
    }
  }
  // The system's own lines stay: local pages still find localhost where they expect it.
  EXPECT_EQ(resolve_ipv4("localhost"), std::vector<std::string>{"127.0.0.1"});
}

// Expects a URL with a scheme. For an https one "://" is at 5, and 5 + 3 = 8 characters are
// dropped. The host then ends at the first colon or slash, or at the end of the text when there is
// neither.
std::string host_of(std::string_view url) {
  url.remove_prefix(url.find("://") + 3);
  return std::string(url.substr(0, url.find_first_of(":/")));
}

TEST_F(StandinRun, HasAStandinForEveryHostTheBuildNames) {
  const std::string hosts[] = {
      std::string(build_settings::first_web_domain),
      std::string(build_settings::second_web_domain),
      std::string(build_settings::first_sign_in_host),
      std::string(build_settings::second_sign_in_host),
      std::string(build_settings::first_api_host),
      host_of(build_settings::web_origin),
      host_of(build_settings::api_origin),
      host_of(build_settings::collector_url),
  };
  for (const std::string& host : hosts) {
    auto endpoint = run().endpoint(host);
    ASSERT_TRUE(endpoint.has_value()) << endpoint.error().message;
    // A rogue endpoint has a server too, but clients refuse its certificate, so having an endpoint
    // is not enough for a host the program uses.
    EXPECT_FALSE(run().is_rogue(*endpoint)) << host;
  }
}

// One deleter with an overload for each type lets read_pem return either a key or a certificate.
struct PemFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
};

// `read` is one of OpenSSL's PEM_read functions, fixed at compile time. The result is null when
// the file cannot be opened and also when it holds no object of the wanted kind, so callers can
// try it on any file.
template <class T, T* (*read)(FILE*, T**, pem_password_cb*, void*)>
std::unique_ptr<T, PemFree> read_pem(const std::filesystem::path& path) {
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "r"), std::fclose);
  if (!file) return nullptr;
  return std::unique_ptr<T, PemFree>(read(file.get(), nullptr, nullptr, nullptr));
}

// Once the leaves are issued, nobody may mint another certificate under the run's authority.
TEST_F(StandinRun, KeepsNoKeyOfTheAuthority) {
  auto authority = read_pem<X509, PEM_read_X509>(run().authority_certificate());
  ASSERT_NE(authority, nullptr);
  // Borrowed from the certificate: it is not freed here and is valid only while `authority` lives.
  const EVP_PKEY* authority_key = X509_get0_pubkey(authority.get());
  std::size_t keys_seen = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(run().root())) {
    if (!entry.is_regular_file()) continue;
    // Every regular file is tried, whatever its name or folder, so a key under an unexpected name
    // is found as well.
    auto key = read_pem<EVP_PKEY, PEM_read_PrivateKey>(entry.path());
    if (!key) continue;
    ++keys_seen;
    // EVP_PKEY_eq returns 1 only for equal keys. It gives 0 for different ones and a negative
    // value when the types differ or cannot be compared, so "not 1" covers every form of mismatch.
    EXPECT_NE(EVP_PKEY_eq(key.get(), authority_key), 1) << entry.path() << " is the authority's";
  }
  // The leaf keys show that the search does find keys.
  EXPECT_EQ(keys_seen, run().endpoints().size());
}

TEST_F(StandinRun, StoppedServerFreesItsAddressForTheNextOne) {
  const Endpoint& endpoint = run().endpoints().front();
  auto first = StandinServer::start(endpoint, {});
  ASSERT_TRUE(first.has_value()) << first.error().message;

  // Started while `first` still holds the address, so it has to fail at binding. This also shows
  // that the later success comes from the stop.
  auto rival = StandinServer::start(endpoint, {});
  ASSERT_FALSE(rival.has_value());
  EXPECT_EQ(rival.error().code, StandinError::Code::BindFailed);

  (*first)->stop();
  (*first)->stop();  // a second stop (and the destructor's) must be harmless
  // Going by address makes this check work in both kinds of run, since the name does not resolve
  // without the wrapper.
  EXPECT_EQ(fetch_with_curl(endpoint, Route::ByAddress).verdict, Verdict::NotConnected);

  auto second = StandinServer::start(endpoint.name, [](httplib::Server& routes) {
    routes.Get("/", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("again", "text/plain");
    });
  });
  ASSERT_TRUE(second.has_value()) << second.error().message;
  // In the other run the client would refuse the certificate, so there the successful start alone
  // shows that the address is free again.
  if (run().trust() == Trust::RunAuthority) {
    const Outcome outcome = fetch_with_curl(endpoint, Route::ByName);
    EXPECT_EQ(outcome.verdict, Verdict::Answered) << outcome.detail;
    EXPECT_EQ(outcome.detail, "again");
  }
}

// The body is only viewed, so its string has to outlive the transfer. `sent` is the position from
// which the next read goes on.
struct Upload {
  std::string_view body;
  std::size_t sent = 0;
};

// libcurl's read callback. It hands out what fits, and a return of 0 marks the end of the body.
// With a 65536-byte buffer, a body of 3145733 bytes goes out as 48 full pieces, then 5 bytes, then
// 0.
size_t read_from_upload(char* buffer, size_t size, size_t count, void* source) {
  auto& upload = *static_cast<Upload*>(source);
  const std::size_t n = std::min(size * count, upload.body.size() - upload.sent);
  std::copy_n(upload.body.data() + upload.sent, n, buffer);
  upload.sent += n;
  return n;
}

// A body reaches the routes through the front as it comes, whether or not the client announced
// its length, over HTTP/2 and over HTTP/1.1 for a client that asks for it alone; the routes'
// answer goes back whole. An HTTP/1.1 connection stays open for the next request.
TEST_F(StandinRun, TheFrontHandsEveryBodyToTheRoutesWholeOverEitherVersion) {
  if (run().trust() != Trust::RunAuthority) GTEST_SKIP() << "the stand-ins are not trusted here";
  const Endpoint& endpoint = run().endpoints().front();
  auto server = StandinServer::start(
      endpoint,
      [](httplib::Server& routes) {
        routes.Put("/echo", [](const httplib::Request& request, httplib::Response& response,
                               const httplib::ContentReader& reader) {
          std::string body;
          // The reader returns false when the body could not be read to its end. The 400 then
          // makes a cut body visible in the status as well as in the echoed bytes.
          const bool whole = reader([&](const char* data, std::size_t length) {
            body.append(data, length);
            return true;
          });
          response.status = whole ? 200 : 400;
          response.set_header("X-Version", request.version);
          response.set_content(body, "application/octet-stream");
        });
      },
      Protocol::Http2);
  ASSERT_TRUE(server.has_value()) << server.error().message;
  std::string body;
  // (3 << 20) + 5 is 3145733 bytes, so the last piece is a short one for any power-of-two buffer
  // above one byte. 31 and 253 have no common factor, so the pattern repeats only every 253 bytes,
  // and a lost, doubled or swapped buffer of such a size changes the content.
  for (std::size_t i = 0; i < (3u << 20) + 5; ++i) body += static_cast<char>(i * 31 % 253);
  // What is asked for and what curl reports are different constants for HTTP/2: the first means
  // "negotiate it over TLS", the second names the version used.
  struct Version {
    long asked;
    long expected;
    std::string seen_by_routes;
  };
  for (const Version& version :
       {Version{CURL_HTTP_VERSION_2TLS, CURL_HTTP_VERSION_2_0, "HTTP/2"},
        Version{CURL_HTTP_VERSION_1_1, CURL_HTTP_VERSION_1_1, "HTTP/1.1"}}) {
    // One handle serves both passes of a version because it owns the connection cache. The first
    // pass opens a connection, the second has to find it open, hence the 1 and 0 expected below.
    CURL* curl = curl_easy_init();
    for (const bool announced : {true, false}) {
      SCOPED_TRACE(version.seen_by_routes +
                   (announced ? ", length announced" : ", length not announced"));
      // Made anew for each pass, as the previous one has used up its `sent`.
      Upload upload{body};
      std::string echoed;
      std::string echoed_version;
      const std::string url = "https://" + endpoint.name + "/echo";
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, version.asked);
      curl_easy_setopt(curl, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(curl, CURLOPT_READFUNCTION, read_from_upload);
      curl_easy_setopt(curl, CURLOPT_READDATA, &upload);
      // -1 means an unknown length. Over HTTP/1.1 curl then sends the body in chunks; over HTTP/2
      // the end of the stream marks its end.
      curl_easy_setopt(curl, CURLOPT_INFILESIZE_LARGE,
                       announced ? static_cast<curl_off_t>(body.size()) : curl_off_t{-1});
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_to_string);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &echoed);
      // The plus turns the lambda into a plain function pointer. curl_easy_setopt takes variadic
      // arguments, so nothing else would convert it.
      curl_easy_setopt(
          curl, CURLOPT_HEADERFUNCTION, +[](char* data, size_t size, size_t count, void* out) {
            const std::string_view line(data, size * count);
            // HTTP/2 header names are lower case, so both spellings are tried. The prefix is 11
            // characters long: in "x-version: HTTP/2" the '\r' follows at 17, and 17 - 11 = 6
            // characters give "HTTP/2".
            if (line.starts_with("x-version: ") || line.starts_with("X-Version: ")) {
              *static_cast<std::string*>(out) = std::string(line.substr(11, line.find('\r') - 11));
            }
            return size * count;
          });
      curl_easy_setopt(curl, CURLOPT_HEADERDATA, &echoed_version);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);  // a deadline, not a measurement
      const CURLcode code = curl_easy_perform(curl);
      long status = 0;
      long used = 0;
      long new_connections = 0;
      curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(curl, CURLINFO_HTTP_VERSION, &used);
      curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &new_connections);
      ASSERT_EQ(code, CURLE_OK) << curl_easy_strerror(code);
      EXPECT_EQ(used, version.expected);
      EXPECT_EQ(echoed_version, version.seen_by_routes);
      EXPECT_EQ(new_connections, announced ? 1 : 0) << "the connection was not kept";
      EXPECT_EQ(status, 200);
      // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not megabytes of
      // binary data.
      EXPECT_TRUE(echoed == body) << echoed.size() << " of " << body.size() << " bytes";
    }
    curl_easy_cleanup(curl);
  }
  // Two passes ran over HTTP/2, with and without an announced length. The two over HTTP/1.1 must
  // not be counted.
  EXPECT_EQ((*server)->http2_requests(), 2u);
}

TEST_F(StandinRun, RefusesNamesWithoutAStandin) {
  // A name that was never issued, an empty one, and one that would lead out of a folder if used as
  // a path: each has to be refused as unknown.
  for (const std::string_view name : {"pelmora.example", "", "../authority"}) {
    auto server = StandinServer::start(name, {});
    ASSERT_FALSE(server.has_value()) << name;
    EXPECT_EQ(server.error().code, StandinError::Code::UnknownName) << name;
  }
}

// A broken run folder must be reported, not turned into paths outside it or a silent default.
TEST(RunFolderReading, RejectsMalformedFolders) {
  struct Case {
    std::string_view what;
    std::map<std::string, std::string> files;
  };
  // A well-formed list that the cases share, so that each of them goes wrong in one point only.
  const std::string endpoints = "pelmora.test 127.0.0.2\nelsewhere.test 127.0.0.3\n";
  const Case cases[] = {
      {"no trust file", {{"rogue_name", "elsewhere.test\n"}, {"endpoints", endpoints}}},
      {"unknown trust",
       {{"trust", "everything\n"}, {"rogue_name", "elsewhere.test\n"}, {"endpoints", endpoints}}},
      {"no endpoints file", {{"trust", "run-authority\n"}, {"rogue_name", "elsewhere.test\n"}}},
      {"endpoint escaping certs/",
       {{"trust", "run-authority\n"},
        {"rogue_name", "elsewhere.test\n"},
        {"endpoints", endpoints + "../../etc/passwd 127.0.0.4\n"}}},
      {"endpoint without address",
       {{"trust", "run-authority\n"},
        {"rogue_name", "elsewhere.test\n"},
        {"endpoints", endpoints + "api.pelmora.test\n"}}},
      {"rogue without endpoint",
       {{"trust", "run-authority\n"}, {"rogue_name", "other.test\n"}, {"endpoints", endpoints}}},
  };
  const ::pelmora_desktop::testing::TempFolder scratch("pelmora-standin");
  const auto root = scratch.path() / "run";
  for (const Case& c : cases) {
    // Files of the case before must not stay behind: "no endpoints file" would otherwise find the
    // list written for "unknown trust".
    std::filesystem::remove_all(root);
    std::filesystem::create_directories(root);
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the folder is opened.
    for (const auto& [name, text] : c.files) std::ofstream(root / name) << text;
    auto folder = RunFolder::open(root);
    ASSERT_FALSE(folder.has_value()) << c.what;
    EXPECT_EQ(folder.error().code, StandinError::Code::RunFolderUnreadable) << c.what;
  }
}

TEST(RunFolderReading, AsksForTheWrapperWhenStartedWithoutIt) {
  // Copied into a string before the variable is removed, as the pointer from getenv may not
  // outlast that.
  const std::string saved =
      std::getenv("PELMORA_STANDIN_DIR") ? std::getenv("PELMORA_STANDIN_DIR") : "";
  unsetenv("PELMORA_STANDIN_DIR");
  auto folder = RunFolder::from_environment();
  // Put back before the assertions, since a fatal one leaves the function and later tests in this
  // process still need the variable.
  if (!saved.empty()) setenv("PELMORA_STANDIN_DIR", saved.c_str(), 1);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().code, StandinError::Code::NotInWrapper);
}

}  // namespace
}  // namespace pelmora_desktop::test_support::standin
