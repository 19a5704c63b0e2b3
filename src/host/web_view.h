#pragma once
// A web view: the page inside a window. Every operation may be called from any thread unless its
// comment says otherwise; the back end carries GTK work over to the main thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/base/runtime/runtime.h"
#include "src/host/host_error.h"

namespace pelmora_desktop::host {

class App;
class Window;

struct Cookie {
  std::string name;
  std::string value;
  // The host or domain the cookie belongs to, without a leading dot.
  std::string domain;
  // Sent to `domain` alone; otherwise to its subdomains as well (a Domain attribute set it).
  bool host_only = false;
  std::string path;
  std::optional<std::chrono::system_clock::time_point> expires;  // none: a session cookie
  bool secure = false;
  bool http_only = false;

  bool operator==(const Cookie&) const = default;
};

// A download that the page started, once its destination file exists.
struct DownloadRequested {
  std::string url;                    // the request URL seen when the download started
  std::filesystem::path destination;  // chosen by the web view, read-only here; empty when unknown
};

// The end of a download: exactly one per download, after a failure too.
struct DownloadFinished {
  std::string url;                              // the same text as in DownloadRequested
  std::optional<std::filesystem::path> path{};  // the written file, when one was created
  bool success = false;
};

using DownloadEvent = std::variant<DownloadRequested, DownloadFinished>;

class WebView;
// Runs on the main thread. For a request, false cancels the download; the result of a finished
// event is ignored.
using DownloadHandler = std::function<bool(WebView& web_view, const DownloadEvent& event)>;

class WebView {
 public:
  virtual ~WebView() = default;

  // The label of the window that holds this web view.
  virtual const std::string& label() const = 0;
  virtual App& app() = 0;

  // Dispatch only: queues the script for the page's own script world (main frame) and returns;
  // no result comes back. The error says only that the window was already gone.
  virtual std::expected<void, HostError> evaluate_script(std::string script) = 0;

  // Dispatch only, like evaluate_script.
  virtual std::expected<void, HostError> navigate(std::string url) = 0;

  // The URL of the document the main frame has committed (not of a load still in progress).
  virtual std::expected<std::string, HostError> url() const = 0;

  // The cookies that the web view's store holds for an http(s) URL, in the store's order.
  // Completes on the runtime; await it from a runtime task, never from the main thread.
  virtual runtime::Task<std::expected<std::vector<Cookie>, HostError>> cookies_for_url(
      std::string url) = 0;

  // Removes the store's cookie that matches `cookie` in name, value, domain, host-only and path;
  // nothing when there is none. Completes on the runtime once the store has done it.
  virtual runtime::Task<std::expected<void, HostError>> delete_cookie(Cookie cookie) = 0;
};

}  // namespace pelmora_desktop::host
