/*
 * Runs a small file-sharing site in memory: browser pages, an upload API, file storage, an update
 * host and a collector, which start and stop together. The web, API and storage handlers share one
 * State, whose mutex guards the sessions, the uploads, the random generator and the storage fault.
 * Signing in on the web host creates a cookie and a bearer token, and the API demands that token.
 * An upload then takes three calls in order: a presign call creates the record, a PUT to storage
 * with the issued signature fills it, and a PUT to /file confirms it by name. Only filled records
 * show up in the file list, on share pages and as downloads.
 */
#include "tests/support/demo_service/demo_service.h"

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>

#include "tests/support/web_app_pages.h"

namespace pelmora_desktop::test_support {

namespace {

using nlohmann::json;

constexpr std::string_view session_cookie = "pelmora_demo_session";

std::string origin_of(std::string_view host) {
  return fmt::format("https://{}", host);
}

// Both the presign answer and the file list build their link here, so the two agree. The path has
// to keep matching the /s/ route, which accepts lower-case hex ids as new_id() makes them.
std::string share_url(std::string_view id) {
  return fmt::format("{}/s/{}", origin_of(demo_web_host), id);
}

// What a page of the web application may call on the API: the platform script adds its header.
std::vector<std::pair<std::string, std::string>> cors_headers() {
  return {{"Access-Control-Allow-Origin", origin_of(demo_web_host)}, {"Vary", "Origin"}};
}

// Leaves the reply's default content type in place, unlike status_only(), which sets text/plain.
CannedReply json_reply(int status, const json& body) {
  CannedReply reply;
  reply.status = status;
  reply.body = body.dump();
  return reply;
}

CannedReply status_only(int status) {
  CannedReply reply;
  reply.status = status;
  reply.content_type = "text/plain";
  return reply;
}

// Walks the header pair by pair. For "a=1; b=2=3" and the name "b", the first round takes "a=1"
// and leaves " b=2=3"; the second drops the blank, splits at the first "=" and answers "2=3".
// Names are compared exactly, the first match wins, and a pair without "=" is skipped. A cookie
// with an empty value answers an empty string, not nullopt.
std::optional<std::string> cookie(const std::string& header, std::string_view name) {
  std::string_view rest = header;
  while (!rest.empty()) {
    const auto end = rest.find(';');
    std::string_view pair = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    while (pair.starts_with(' ')) pair.remove_prefix(1);
    const auto equals = pair.find('=');
    if (equals != std::string_view::npos && pair.substr(0, equals) == name) {
      return std::string(pair.substr(equals + 1));
    }
  }
  return std::nullopt;
}

// Data for a page's script: JSON, with "<" escaped so that no text can end the script element.
std::string script_data(const json& data) {
  std::string text = data.dump();
  std::string out;
  for (char c : text) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

// Shared by every page: the page data, a small element builder, sizes as people read them, and the
// sign-in client that signed-in pages mount.
constexpr std::string_view page_prelude = R"js(
var demo = __DATA__;
document.documentElement.lang = 'ja';
document.head.insertAdjacentHTML('beforeend', '<style>' +
  'body{font-family:sans-serif;margin:2em;color:#222}table{border-collapse:collapse}' +
  'th,td{border-bottom:1px solid #ddd;padding:.4em .8em;text-align:left}' +
  'button{font-size:1em;padding:.4em 1em}</style>');
function el(tag, text, attributes) {
  var node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = text;
  for (var name in attributes || {}) node.setAttribute(name, attributes[name]);
  return node;
}
function formatSize(bytes) {
  if (bytes < 1024) return bytes + ' B';
  if (bytes < 1024 * 1024) return (bytes / 1024).toFixed(1) + ' KB';
  if (bytes < 1024 * 1024 * 1024) return (bytes / 1024 / 1024).toFixed(1) + ' MB';
  return (bytes / 1024 / 1024 / 1024).toFixed(1) + ' GB';
}
function signedIn() {
  var auth0 = sdkAnsweredBy('/oauth/token');
  auth0.loginWithRedirect = function () { location.href = '/login'; };
  mount({ $auth0: auth0 });
  return auth0;
}
var app = document.querySelector('#app');
)js";

// The session cookie is HttpOnly, so the script never sees it; the browser stores it from the
// answer to the POST, and only then is the dashboard opened. Going there earlier would lead back
// to /login.
constexpr std::string_view login_script = R"js(
document.title = 'ログイン';
app.appendChild(el('h1', 'ログイン'));
var button = el('button', 'デモユーザーでログイン', { id: 'login' });
button.addEventListener('click', function () {
  button.disabled = true;
  fetch('/session', { method: 'POST' }).then(function () { location.href = '/dashboard'; });
});
app.appendChild(button);
)js";

// Works in two steps: the sign-in client gets the token, then the list is fetched from the API,
// which is another origin and so needs the CORS headers. Errors from both steps end in the one
// catch: a refused sign-in carries its code in error.error, while a failed fetch or a bad status
// has only error.message. File names go in as text content, so markup in a name is shown and not
// parsed.
constexpr std::string_view dashboard_script = R"js(
document.title = 'Pelmora';
var auth0 = signedIn();
var logout = el('button', 'ログアウト', { id: 'logout' });
logout.addEventListener('click', function () {
  fetch('/session', { method: 'DELETE' }).then(function () { location.href = '/login'; });
});
app.appendChild(logout);
app.appendChild(el('h1', 'ファイル'));
var list = el('div', null, { id: 'files' });
app.appendChild(list);
auth0.getAccessTokenSilently().then(function (token) {
  return fetch(demo.api + '/files', { headers: { Authorization: 'Bearer ' + token } });
}).then(function (response) {
  if (!response.ok) throw new Error('status ' + response.status);
  return response.json();
}).then(function (files) {
  if (files.length === 0) {
    list.appendChild(el('p', 'まだファイルがありません。Ctrl+U でアップロードできます。'));
    return;
  }
  var table = el('table');
  var head = el('tr');
  ['名前', 'サイズ', 'アップロード日時', '共有リンク'].forEach(function (title) {
    head.appendChild(el('th', title));
  });
  table.appendChild(head);
  files.forEach(function (file) {
    var row = el('tr');
    row.appendChild(el('td', file.name));
    row.appendChild(el('td', formatSize(file.size)));
    row.appendChild(el('td', new Date(file.uploaded_at).toLocaleString('ja-JP')));
    var link = el('td');
    link.appendChild(el('a', file.share_url, { href: file.share_url }));
    row.appendChild(link);
    table.appendChild(row);
  });
  list.appendChild(table);
}).catch(function (error) {
  list.appendChild(el('p', 'ファイルを読み込めませんでした: ' + (error.error || error.message)));
});
)js";

// Works for visitors with and without a session; the sign-in client is mounted only for the
// former. A null demo.file, which goes with status 404, selects the not-found text.
constexpr std::string_view share_script = R"js(
if (demo.signed_in) signedIn();
if (!demo.file) {
  document.title = 'Pelmora';
  app.appendChild(el('p', 'このリンクは見つかりません。'));
} else {
  document.title = demo.file.name;
  app.appendChild(el('h1', demo.file.name, { id: 'name' }));
  app.appendChild(el('p', formatSize(demo.file.size), { id: 'size' }));
  app.appendChild(el('a', 'ダウンロード', { href: demo.file.url, id: 'download' }));
}
)js";

std::string page(std::string_view script, const json& data) {
  std::string prelude(page_prelude);
  // The 8 is the length of "__DATA__". The marker is replaced once, before the page's own script
  // is appended, so the same text inside the data or the script stays as it is.
  prelude.replace(prelude.find("__DATA__"), 8, script_data(data));
  return testing::web_app_page(prelude + std::string(script));
}

std::string utc_now() {
  // Rounding down to whole seconds matters: with a finer clock value %S would also print the
  // fraction. The trailing Z makes the dashboard's Date read the time as UTC.
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                     std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
}

// A file name as a Content-Disposition parameter (RFC 5987), whatever it holds.
std::string attachment(std::string_view name) {
  std::string encoded;
  // Works on bytes, so a UTF-8 name is escaped byte by byte: "a b.txt" becomes "a%20b.txt" and "日"
  // becomes "%E6%97%A5". Quotes and line breaks are escaped too and cannot end the header value.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '.' || c == '-' || c == '_') {
      encoded += static_cast<char>(c);
    } else {
      encoded += fmt::format("%{:02X}", c);
    }
  }
  return "attachment; filename*=UTF-8''" + encoded;
}

}  // namespace

// Owned jointly by the service and the handlers, each of which holds its own shared_ptr, so the
// state lives as long as the last handler that may use it. The mutex is not recursive: some
// methods expect the caller to hold it and authorized() takes it itself, so check which kind you
// call.
struct DemoService::State {
  // One record per presign call, even when names repeat; the id tells them apart. Until storage
  // receives the bytes, stored is false and uploaded_at is empty.
  struct Upload {
    std::string id;
    std::string name;
    std::string signature;
    std::string bytes;
    bool stored = false;
    std::string uploaded_at;
  };

  // Mutable because authorized() is const and still has to lock.
  mutable std::mutex mutex;
  // Set before the servers start and not changed afterwards, which is why served() reads it
  // without the mutex.
  PageObserver observer;
  std::map<std::string, std::string> sessions;  // cookie value -> access token
  std::vector<Upload> uploads;
  // Zero means no fault; another value is the status that storage PUTs answer.
  int storage_fault = 0;
  std::mt19937_64 random{std::random_device{}()};

  // Caller holds the mutex.
  std::string new_id(int bytes) {
    std::string id;
    // Two hex digits per byte, with leading zeros kept, so new_id(8) gives 16 characters. Each
    // call advances the generator, which is shared between server threads; hence the need for the
    // mutex.
    for (int i = 0; i < bytes; ++i) id += fmt::format("{:02x}", random() & 0xff);
    return id;
  }
  // Caller holds the mutex.
  std::optional<std::string> session_token(const httplib::Request& request) const {
    auto value = cookie(request.get_header_value("Cookie"), session_cookie);
    if (!value) return std::nullopt;
    auto found = sessions.find(*value);
    if (found == sessions.end()) return std::nullopt;
    return found->second;
  }
  // Takes the mutex, so calling it with the mutex held would deadlock; API handlers call it before
  // their own lock. The token is compared with those of the live sessions, and signing out
  // therefore makes it invalid at once.
  bool authorized(const RecordedRequest& request) const {
    auto header = request.header("Authorization");
    // "Bearer " with its blank is 7 characters, the offset used below; the prefix is
    // case-sensitive.
    if (!header || !header->starts_with("Bearer ")) return false;
    std::scoped_lock lock(mutex);
    return std::ranges::any_of(
        sessions, [&](const auto& session) { return header->substr(7) == session.second; });
  }
  // Caller holds the mutex.
  Upload* upload(std::string_view id) {
    // The pointer leads into the vector and is good only while the mutex is held, since a presign
    // call on another thread can make the vector reallocate.
    auto found = std::ranges::find(uploads, id, &Upload::id);
    return found == uploads.end() ? nullptr : &*found;
  }
  // Call it without the mutex: the observer is foreign code and may call back into the service,
  // for example sign_out_everyone(), which locks. It runs on the server's thread, possibly on
  // several at once.
  void served(const httplib::Request& request, int status) {
    std::string line = fmt::format("{} {} {}", request.method, request.path, status);
    if (observer) observer(line);
  }
};

namespace {

void install_web_routes(httplib::Server& server, const std::shared_ptr<DemoService::State>& state) {
  // These helpers are copied into the routes by [=], and each copy holds the state. Pages are sent
  // with no-store because the same address gives different content before and after a sign-in or
  // an upload.
  auto html = [state](const httplib::Request& request, httplib::Response& response, int status,
                      std::string body) {
    response.status = status;
    response.set_header("Cache-Control", "no-store");
    response.set_content(std::move(body), "text/html; charset=utf-8");
    state->served(request, status);
  };
  auto redirect = [state](const httplib::Request& request, httplib::Response& response,
                          std::string_view to) {
    response.status = 302;
    response.set_header("Location", std::string(to));
    state->served(request, 302);
  };
  // Locks for itself, so routes must call it outside their own locked blocks.
  auto signed_in = [state](const httplib::Request& request) {
    std::scoped_lock lock(state->mutex);
    return state->session_token(request).has_value();
  };

  server.Get("/", [=](const httplib::Request& request, httplib::Response& response) {
    redirect(request, response, signed_in(request) ? "/dashboard" : "/login");
  });
  server.Get("/login", [=](const httplib::Request& request, httplib::Response& response) {
    html(request, response, 200, page(login_script, json::object()));
  });
  server.Get("/dashboard", [=](const httplib::Request& request, httplib::Response& response) {
    if (!signed_in(request)) {
      redirect(request, response, "/login");
      return;
    }
    html(request, response, 200, page(dashboard_script, {{"api", origin_of(demo_api_host)}}));
  });
  server.Get(R"(/s/([0-9a-f]+))", [=](const httplib::Request& request,
                                      httplib::Response& response) {
    // signed_in() runs before the block below because both take the mutex. The file stays null for
    // an unknown id and for an upload whose bytes have not arrived, so visitors cannot tell the
    // two apart.
    json data = {{"signed_in", signed_in(request)}, {"file", nullptr}};
    {
      std::scoped_lock lock(state->mutex);
      auto* upload = state->upload(request.matches[1].str());
      if (upload != nullptr && upload->stored) {
        data["file"] = {{"name", upload->name},
                        {"size", upload->bytes.size()},
                        {"url", fmt::format("{}/o/{}", origin_of(demo_storage_host), upload->id)}};
      }
    }
    const int status = data["file"].is_null() ? 404 : 200;
    html(request, response, status, page(share_script, data));
  });
  // The sign-in: one demo user, a new session and token each time.
  server.Post("/session", [=](const httplib::Request& request, httplib::Response& response) {
    std::string id;
    {
      // The lock ends with this block, so that served() below runs without it; the other routes
      // are built the same way.
      std::scoped_lock lock(state->mutex);
      id = state->new_id(16);
      state->sessions[id] = state->new_id(24);
    }
    response.status = 204;
    response.set_header("Set-Cookie", fmt::format("{}={}; Path=/; Secure; HttpOnly; SameSite=Lax",
                                                  session_cookie, id));
    state->served(request, 204);
  });
  server.Delete("/session", [=](const httplib::Request& request, httplib::Response& response) {
    {
      std::scoped_lock lock(state->mutex);
      // Signing out without a cookie, or twice, is no error: nothing is erased and the answer is
      // still 204.
      if (auto value = cookie(request.get_header_value("Cookie"), session_cookie)) {
        state->sessions.erase(*value);
      }
    }
    response.status = 204;
    // Max-Age=0 makes the browser drop the cookie; name and path have to equal those set at
    // sign-in for it to be the same cookie.
    response.set_header("Set-Cookie",
                        fmt::format("{}=; Path=/; Secure; HttpOnly; Max-Age=0", session_cookie));
    state->served(request, 204);
  });
  // The sign-in client's silent token request, as the page's SDK imitation reads it.
  server.Get("/oauth/token", [=](const httplib::Request& request, httplib::Response& response) {
    std::optional<std::string> token;
    {
      std::scoped_lock lock(state->mutex);
      token = state->session_token(request);
    }
    // A missing session is answered with status 200 as well; the refusal travels in the body under
    // "reject", where the page's sign-in client looks for it.
    json answer =
        token ? json{{"access_token", *token}}
              : json{{"reject", {{"error", "login_required"}, {"message", "Login required"}}}};
    response.set_header("Cache-Control", "no-store");
    response.set_content(answer.dump(), "application/json");
    state->served(request, 200);
  });
}

void install_api(UploadServiceStandIn& api, const std::shared_ptr<DemoService::State>& state) {
  // The preflight of the web application's calls, which carry the platform header.
  api.respond("OPTIONS", "/", [](const RecordedRequest& request) {
    // A request without an Origin header compares unequal and is refused too.
    if (request.header("Origin") != origin_of(demo_web_host)) return status_only(403);
    CannedReply reply = status_only(204);
    reply.headers = cors_headers();
    reply.headers.emplace_back("Access-Control-Allow-Headers",
                               "X-App-Platform, Authorization, Content-Type");
    reply.headers.emplace_back("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    reply.headers.emplace_back("Access-Control-Max-Age", "600");
    return reply;
  });
  api.respond("GET", "/files", [state](const RecordedRequest& request) {
    // Compares the whole target, so a longer path or a query string answers 404.
    if (request.target != "/files") return status_only(404);
    // authorized() has released the mutex by the time the list is built, so locking again below is
    // possible.
    CannedReply reply = state->authorized(request) ? CannedReply{} : status_only(401);
    if (reply.status == 200) {
      json files = json::array();
      std::scoped_lock lock(state->mutex);
      for (const auto& upload : state->uploads) {
        if (!upload.stored) continue;
        files.push_back({{"name", upload.name},
                         {"size", upload.bytes.size()},
                         {"uploaded_at", upload.uploaded_at},
                         {"share_url", share_url(upload.id)}});
      }
      reply.body = files.dump();
    }
    // Added to the 401 as well: without these headers the browser would hide the status from the
    // page's script and report a plain network failure.
    reply.headers = cors_headers();
    return reply;
  });
  // The program's calls: the same strict form the client is tested against.
  auto program_call = [state](const RecordedRequest& request) -> std::optional<CannedReply> {
    // An answer here is the refusal to send; nullopt means go on. The token is checked first, so a
    // call with a bad token and bad headers gets 401, not 400. A missing header counts as a wrong
    // one.
    if (!state->authorized(request)) return status_only(401);
    if (request.header("X-App-Platform") != "windows" ||
        request.header("Content-Type") != "application/json") {
      return status_only(400);
    }
    return std::nullopt;
  };
  api.respond(
      "POST", "/upload/v1/presigned", [state, program_call](const RecordedRequest& request) {
        if (request.target != "/upload/v1/presigned") return status_only(404);
        if (auto refused = program_call(request)) return *refused;
        // With exceptions turned off, malformed JSON yields a discarded value, which is no object
        // and so ends in 400. The parser also rejects invalid UTF-8, so an accepted name can later
        // be dumped into answers and pages without throwing.
        json body = json::parse(request.body, nullptr, false);
        if (!body.is_object() || !body.contains("file_name") || !body["file_name"].is_string()) {
          return status_only(400);
        }
        DemoService::State::Upload upload;
        {
          std::scoped_lock lock(state->mutex);
          upload.id = state->new_id(8);
          upload.signature = state->new_id(16);
        }
        upload.name = body["file_name"].get<std::string>();
        const std::string storage = origin_of(demo_storage_host);
        json answer = {{"external_id", upload.id},
                       {"file_name", upload.name},
                       {"share_url", share_url(upload.id)},
                       {"direct_url", fmt::format("{}/o/{}", storage, upload.id)},
                       {"presigned_url",
                        fmt::format("{}/o/{}?signature={}", storage, upload.id, upload.signature)}};
        {
          std::scoped_lock lock(state->mutex);
          // The record has to be in the list before the answer leaves, because the client may send
          // its PUT to storage right away. It is moved from here, so the answer is built above.
          state->uploads.push_back(std::move(upload));
        }
        return json_reply(200, answer);
      });
  api.respond("PUT", "/file", [state, program_call](const RecordedRequest& request) {
    // The query is part of the expected target; /file without it answers 404.
    if (request.target != "/file?update_type=uploaded") return status_only(404);
    if (auto refused = program_call(request)) return *refused;
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("file_name") || !body["file_name"].is_string()) {
      return status_only(400);
    }
    std::scoped_lock lock(state->mutex);
    // Matches by name, not by id, and needs one stored upload of that name. Confirming before the
    // bytes have reached storage therefore answers 404. Nothing in the state changes here.
    const bool known = std::ranges::any_of(state->uploads, [&](const auto& upload) {
      return upload.stored && upload.name == body["file_name"].get<std::string>();
    });
    return known ? json_reply(200, json::object()) : status_only(404);
  });
}

void install_storage(UploadServiceStandIn& storage,
                     const std::shared_ptr<DemoService::State>& state) {
  storage.respond("PUT", "/o/", [state](const RecordedRequest& request) {
    const auto query = request.target.find("?signature=");
    // For "/o/ab12?signature=cd" the query starts at 7, so the id is the 4 characters from
    // position 3. Without a signature the count is 0 and the id is empty.
    const std::string id = request.target.substr(3, query == std::string::npos ? 0 : query - 3);
    std::scoped_lock lock(state->mutex);
    // Comes before the signature check, so a set fault answers every PUT alike and leaves the
    // record as it was.
    if (state->storage_fault != 0) return status_only(state->storage_fault);
    auto* upload = state->upload(id);
    // The order of the tests matters: the signature is cut out only once the query is known to
    // exist, as npos + 11 would wrap round to a small offset. The 11 is the length of
    // "?signature=".
    if (upload == nullptr || query == std::string::npos ||
        request.target.substr(query + 11) != upload->signature) {
      return status_only(403);
    }
    // A repeated PUT with the same signature replaces the bytes and the time, so a client may
    // retry.
    upload->bytes = request.body;
    upload->stored = true;
    upload->uploaded_at = utc_now();
    return status_only(200);
  });
  storage.respond("GET", "/o/", [state](const RecordedRequest& request) {
    std::scoped_lock lock(state->mutex);
    // Everything after "/o/" is taken as the id, so a GET with a query string finds nothing and
    // answers 404.
    auto* upload = state->upload(std::string_view(request.target).substr(3));
    if (upload == nullptr || !upload->stored) return status_only(404);
    CannedReply reply;
    reply.body = upload->bytes;
    reply.content_type = "application/octet-stream";
    reply.headers = {{"Content-Disposition", attachment(upload->name)}};
    return reply;
  });
}

}  // namespace

std::expected<std::unique_ptr<DemoService>, standin::StandinError> DemoService::start(
    std::string collector_key, PageObserver observer) {
  // On an early return below, the half-built service is destroyed and its destructor stops the
  // servers already running.
  std::unique_ptr<DemoService> service(new DemoService());
  service->state_ = std::make_shared<State>();
  service->state_->observer = std::move(observer);
  const auto& state = service->state_;

  // The update manifests are served from the API's host, while the packages come from their own
  // host further down; both sets of routes are made by the same updates_ object.
  auto api = UploadServiceStandIn::start_https(demo_api_host, standin::Protocol::Http2,
                                               service->updates_.manifest_routes());
  if (!api) return std::unexpected(api.error());
  service->api_ = std::move(*api);
  install_api(*service->api_, state);

  auto storage = UploadServiceStandIn::start_https(demo_storage_host, standin::Protocol::Http2);
  if (!storage) return std::unexpected(storage.error());
  service->storage_ = std::move(*storage);
  install_storage(*service->storage_, state);

  auto web = standin::StandinServer::start(
      demo_web_host, [state](httplib::Server& server) { install_web_routes(server, state); });
  if (!web) return std::unexpected(web.error());
  service->web_ = std::move(*web);

  auto packages = standin::StandinServer::start(update_host, service->updates_.package_routes());
  if (!packages) return std::unexpected(packages.error());
  service->packages_ = std::move(*packages);

  auto collector = standin::CollectorStandin::start(std::move(collector_key));
  if (!collector) return std::unexpected(collector.error());
  service->collector_ = std::move(*collector);
  return service;
}

DemoService::~DemoService() {
  stop();
}

// Also runs from the destructor, so after an explicit call it runs a second time, and after a
// failed start() some servers are null. The web, package and collector objects are stopped but
// kept, and so get stop() twice; the API and storage objects are destroyed here.
void DemoService::stop() {
  if (web_) web_->stop();
  if (packages_) packages_->stop();
  if (collector_) collector_->stop();
  api_.reset();
  storage_.reset();
}

// Cookies and tokens stop working at once, but uploads stay. A presigned address already handed
// out still accepts its PUT, because storage checks the signature and not the session.
void DemoService::sign_out_everyone() {
  std::scoped_lock lock(state_->mutex);
  state_->sessions.clear();
}

// Lasts until it is called again; 0 ends the fault. Downloads are not affected, since only the PUT
// handler reads the value.
void DemoService::fail_storage_with(int status) {
  std::scoped_lock lock(state_->mutex);
  state_->storage_fault = status;
}

}  // namespace pelmora_desktop::test_support
