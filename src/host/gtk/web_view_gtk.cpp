/*
 * Drives one WebKit view for a window: loading, scripts, cookies, navigation policy and download
 * reports. Calls from outside are dispatched through the window and act on the view on the main
 * thread; cookie answers travel back over a one-shot channel that the returned task awaits.
 * WebKit's signals come in through static callbacks installed by attach() and removed by detach().
 * Two pieces of state tie the loading code together: provisional_ says that a load is pending, and
 * url_, under its mutex, holds the address of the committed document, against which the guard
 * judges requests and responses.
 */
#include "src/host/gtk/web_view_gtk.h"

#include <libsoup/soup.h>

#include <filesystem>
#include <optional>
#include <string_view>

#include "src/base/url/file_uri.h"
#include "src/host/core/opener_facility.h"
#include "src/host/core/page_origin.h"
#include "src/host/gtk/app_gtk.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/window_gtk.h"

namespace pelmora_desktop::host::gtk {
namespace {

// Names the back pointer from the widget to its WebViewGtk: attach() sets it, from_widget() reads
// it and detach() clears it.
constexpr const char* web_view_key = "pelmora-web-view";

using CookieAnswer = std::expected<std::vector<Cookie>, HostError>;

// Carries the sender through WebKit's untyped callback data. It is allocated when the request
// starts and owned again by cookies_ready.
struct PendingCookies {
  runtime::OneShotSender<CookieAnswer> sender;
};

Cookie to_cookie(SoupCookie* cookie) {
  Cookie out;
  out.name = soup_cookie_get_name(cookie);
  out.value = soup_cookie_get_value(cookie);
  // libsoup marks a cookie set with a Domain attribute by a leading dot on its domain.
  std::string_view domain = soup_cookie_get_domain(cookie);
  out.host_only = !domain.starts_with('.');
  // Stored without the dot, with host_only keeping the difference: ".a.test" becomes domain
  // "a.test" with host_only false, while "a.test" stays as it is with host_only true.
  // to_soup_cookie reverses this.
  if (!out.host_only) domain.remove_prefix(1);
  out.domain = domain;
  out.path = soup_cookie_get_path(cookie);
  // A session cookie has no expiry date, and `expires` is then left as it was constructed.
  if (GDateTime* expires = soup_cookie_get_expires(cookie)) {
    out.expires =
        std::chrono::system_clock::time_point(std::chrono::seconds(g_date_time_to_unix(expires)));
  }
  out.secure = soup_cookie_get_secure(cookie) != FALSE;
  out.http_only = soup_cookie_get_http_only(cookie) != FALSE;
  return out;
}

// The store's own form of `cookie`, as libsoup matches it when deleting.
SoupCookie* to_soup_cookie(const Cookie& cookie) {
  const std::string domain = cookie.host_only ? cookie.domain : "." + cookie.domain;
  // The age of -1 makes this a session cookie. Expiry and the secure and http-only flags are not
  // carried over, so the result serves to find a stored cookie, not to write one back.
  return soup_cookie_new(cookie.name.c_str(), cookie.value.c_str(), domain.c_str(),
                         cookie.path.c_str(), -1);
}

// Wraps an answer that is already known in a task, so that a plain function can return the same
// type whether or not its dispatch succeeded.
template <class Answer>
runtime::Task<Answer> answer_now(Answer answer) {
  co_return answer;
}

// There are two layers of failure here. An empty receive means that no answer came at all and
// becomes LoopEnded; a received answer may itself hold the store's error and is passed on
// unchanged. The receiver is taken by value so that it lives in the coroutine's frame across the
// wait.
template <class Answer>
runtime::Task<Answer> await_store(runtime::OneShotReceiver<Answer> receiver) {
  auto answer = co_await receiver.receive();
  if (!answer) {
    co_return std::unexpected(
        HostError{HostError::Code::LoopEnded,
                  "the window or the event loop ended before the cookie store answered"});
  }
  co_return std::move(*answer);
}

void cookies_ready(GObject* manager, GAsyncResult* result, gpointer data) {
  guarded("cookie list answer", [&] {
    // Takes back the allocation made in cookies_for_url, so it is freed on the error path as well.
    std::unique_ptr<PendingCookies> pending(static_cast<PendingCookies*>(data));
    GError* error = nullptr;
    GList* list =
        webkit_cookie_manager_get_cookies_finish(WEBKIT_COOKIE_MANAGER(manager), result, &error);
    // The error is tested rather than the list, because a null GList is also how an empty result
    // looks.
    if (error != nullptr) {
      std::move(pending->sender)
          .send(std::unexpected(HostError{HostError::Code::OperationFailed, error->message}));
      g_error_free(error);
      return;
    }
    std::vector<Cookie> cookies;
    for (GList* item = list; item != nullptr; item = item->next) {
      cookies.push_back(to_cookie(static_cast<SoupCookie*>(item->data)));
    }
    // The finish call hands over both the list and its cookies, so both are freed once the cookies
    // have been converted.
    g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
    std::move(pending->sender).send(std::move(cookies));
  });
}

using DeleteAnswer = std::expected<void, HostError>;

struct PendingDelete {
  runtime::OneShotSender<DeleteAnswer> sender;
};

// Takes ownership of the PendingDelete made in delete_cookie. Failure is read from the return
// value, and the error is checked for null before its message is used.
void cookie_deleted(GObject* manager, GAsyncResult* result, gpointer data) {
  guarded("cookie deletion answer", [&] {
    std::unique_ptr<PendingDelete> pending(static_cast<PendingDelete*>(data));
    GError* error = nullptr;
    if (!webkit_cookie_manager_delete_cookie_finish(WEBKIT_COOKIE_MANAGER(manager), result,
                                                    &error)) {
      std::move(pending->sender)
          .send(std::unexpected(HostError{HostError::Code::OperationFailed,
                                          error != nullptr ? error->message : "not deleted"}));
      if (error != nullptr) g_error_free(error);
      return;
    }
    std::move(pending->sender).send(DeleteAnswer{});
  });
}

// Reaches the store through the view's own context, so these calls see the same cookies as the
// pages in that view. The view must not be null.
WebKitCookieManager* cookie_manager(WebKitWebView* view) {
  return webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(webkit_web_view_get_context(view)));
}

// WebKit reports destinations as file URIs; the handler wants a path. Read as every other file
// URI is; none when it names no local file.
std::optional<std::filesystem::path> path_from_destination(const char* destination) {
  return base::local_path_from_file_uri(destination);
}

// What the download callbacks need, kept per download. The window is held weakly, so a running
// download neither keeps it alive nor depends on it still existing.
struct DownloadState {
  std::weak_ptr<WindowGtk> window;
  std::string url;
  std::optional<std::filesystem::path> destination;
  bool finished = false;
};

// Returns null in two cases: the window object is gone, or something still holds it although it is
// no longer alive.
std::shared_ptr<WindowGtk> live_window(DownloadState& state) {
  auto window = state.window.lock();
  if (window && !window->alive()) return nullptr;
  return window;
}

// Announces the download once its destination is known and lets the handler refuse it. A refusal
// cancels the download, which WebKit then reports through "failed", so a DownloadFinished without
// success still follows. A destination that is no local file is announced as an empty path.
void download_destination_created(WebKitDownload* download, gchar* destination, gpointer data) {
  guarded("download created-destination", [&] {
    auto* state = static_cast<DownloadState*>(data);
    state->destination = path_from_destination(destination);
    auto window = live_window(*state);
    if (!window) return;
    if (!window->web_view_gtk().report_download(
            DownloadRequested{state->url, state->destination.value_or(std::filesystem::path())})) {
      webkit_download_cancel(download);
    }
  });
}

enum class DownloadOutcome { Succeeded, Failed };

// Reports the end once: WebKit follows "failed" with "finished", and the two fold into one event.
void report_end(DownloadState& state, DownloadOutcome outcome) {
  if (state.finished) return;
  // Set before the handler runs, so the first outcome wins: "failed" followed by "finished" gives
  // one event with success false.
  state.finished = true;
  auto window = live_window(state);
  if (!window) return;
  // The destination is still empty when the download ended before one was created.
  window->web_view_gtk().report_download(
      DownloadFinished{state.url, state.destination, outcome == DownloadOutcome::Succeeded});
}

void download_failed(WebKitDownload*, GError*, gpointer data) {
  guarded("download failed",
          [&] { report_end(*static_cast<DownloadState*>(data), DownloadOutcome::Failed); });
}

void download_finished(WebKitDownload*, gpointer data) {
  guarded("download finished",
          [&] { report_end(*static_cast<DownloadState*>(data), DownloadOutcome::Succeeded); });
}

}  // namespace

WebViewGtk::WebViewGtk(AppGtk& app, WindowGtk& window) : app_(app), window_(window) {}

const std::string& WebViewGtk::label() const {
  return window_.label();
}

App& WebViewGtk::app() {
  return app_;
}

// Success means that the script was handed to the window, not that it ran; errors inside the
// script are not reported back.
std::expected<void, HostError> WebViewGtk::evaluate_script(std::string script) {
  return window_.dispatch([script = std::move(script)](WindowGtk& window) {
    auto& self = window.web_view_gtk();
    // Checked when the closure runs, as detach() may have come between the dispatch and this
    // point.
    if (self.view_ == nullptr) return;
    // No world name: the page's own script world. No callback: dispatch only.
    webkit_web_view_evaluate_javascript(self.view_, script.data(),
                                        static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  });
}

// Goes through load() rather than straight to WebKit, so that provisional_ and the guard are up to
// date before the request begins.
std::expected<void, HostError> WebViewGtk::navigate(std::string url) {
  return window_.dispatch([url = std::move(url)](WindowGtk& window) {
    auto& self = window.web_view_gtk();
    if (self.view_ != nullptr) self.load(url.c_str());
  });
}

// Gives the last address stored by set_url, so during a pending load it is still that of the
// document on show. The lock lets other threads ask while the main thread writes.
std::expected<std::string, HostError> WebViewGtk::url() const {
  if (!window_.alive()) return std::unexpected(window_gone(window_.label()));
  std::scoped_lock lock(url_mutex_);
  return url_;
}

// The sender moves from the channel into the closure, then into PendingCookies, and is used up in
// cookies_ready; the receiver goes to await_store. As this is a plain function, the request is
// dispatched at the call, not when the task is first awaited.
runtime::Task<std::expected<std::vector<Cookie>, HostError>> WebViewGtk::cookies_for_url(
    std::string url) {
  // Not a coroutine: GCC 12 mis-handles lambdas that capture coroutine parameters.
  auto channel = runtime::oneshot<CookieAnswer>();
  auto started = window_.dispatch(
      [url = std::move(url), sender = std::move(channel.first)](WindowGtk& window) mutable {
        auto& self = window.web_view_gtk();
        auto* pending = new PendingCookies{std::move(sender)};
        webkit_cookie_manager_get_cookies(cookie_manager(self.view_), url.c_str(), nullptr,
                                          &cookies_ready, pending);
      });
  // A refused dispatch means that the store is never asked, so its error is returned without
  // waiting on the receiver.
  if (!started) return answer_now<CookieAnswer>(std::unexpected(started.error()));
  return await_store(std::move(channel.second));
}

runtime::Task<std::expected<void, HostError>> WebViewGtk::delete_cookie(Cookie cookie) {
  // Not a coroutine, for the same reason as cookies_for_url.
  auto channel = runtime::oneshot<DeleteAnswer>();
  auto started = window_.dispatch(
      [cookie = std::move(cookie), sender = std::move(channel.first)](WindowGtk& window) mutable {
        auto& self = window.web_view_gtk();
        SoupCookie* target = to_soup_cookie(cookie);
        auto* pending = new PendingDelete{std::move(sender)};
        webkit_cookie_manager_delete_cookie(cookie_manager(self.view_), target, nullptr,
                                            &cookie_deleted, pending);
        // WebKit does not take ownership of the cookie passed to it, so it is freed here and not
        // in the callback.
        soup_cookie_free(target);
      });
  if (!started) return answer_now<DeleteAnswer>(std::unexpected(started.error()));
  return await_store(std::move(channel.second));
}

// Ties this object to the widget. The signal handlers and the widget's data hold a raw `this`, so
// detach() has to run before this object is destroyed while the widget lives on.
void WebViewGtk::attach(WebKitWebView* view, DownloadHandler download_handler) {
  assert_main_thread();
  view_ = view;
  download_handler_ = std::move(download_handler);
  g_object_set_data(G_OBJECT(view), web_view_key, this);
  g_signal_connect(view, "decide-policy", G_CALLBACK(&WebViewGtk::decide_policy), this);
  g_signal_connect(view, "load-changed", G_CALLBACK(&WebViewGtk::load_changed), this);
  g_signal_connect(view, "notify::uri", G_CALLBACK(&WebViewGtk::uri_changed), this);
  g_signal_connect(view, "close", G_CALLBACK(&WebViewGtk::close_requested), this);
}

void WebViewGtk::load(const char* url) {
  assert_main_thread();
  // WebKit shows the requested URI at once, before the load has even started.
  provisional_ = true;
  // The guard hears of the address before WebKit does, so it already knows the host asked for it
  // when decide_policy puts the request to it.
  guard_.host_loads(url);
  webkit_web_view_load_uri(view_, url);
}

// May be called repeatedly; later calls find no view and return. Disconnecting by data removes all
// four handlers from attach() at once, and clearing the key makes from_widget() return null for
// this widget.
void WebViewGtk::detach() {
  assert_main_thread();
  if (view_ == nullptr) return;
  g_signal_handlers_disconnect_by_data(view_, this);
  g_object_set_data(G_OBJECT(view_), web_view_key, nullptr);
  view_ = nullptr;
  download_handler_ = nullptr;
}

WebViewGtk* WebViewGtk::from_widget(WebKitWebView* view) {
  return static_cast<WebViewGtk*>(g_object_get_data(G_OBJECT(view), web_view_key));
}

// Sets up reporting for a download that began in this view. Without a request the url stays empty,
// and the events carry it that way.
void WebViewGtk::track_download(WebKitDownload* download) {
  assert_main_thread();
  auto* state = new DownloadState;
  state->window = window_.weak_from_this();
  // The key both events carry: the request as the download began, before any redirect.
  if (WebKitURIRequest* request = webkit_download_get_request(download)) {
    state->url = webkit_uri_request_get_uri(request);
  }
  // The download owns its state and frees it when it is itself destroyed, so the raw pointer given
  // to the three handlers below stays valid whenever they run.
  g_object_set_data_full(G_OBJECT(download), "pelmora-download", state,
                         [](gpointer p) { delete static_cast<DownloadState*>(p); });
  g_signal_connect(download, "created-destination", G_CALLBACK(&download_destination_created),
                   state);
  g_signal_connect(download, "failed", G_CALLBACK(&download_failed), state);
  g_signal_connect(download, "finished", G_CALLBACK(&download_finished), state);
}

// True lets the download go on, which is also the answer when no handler is set. The result counts
// for DownloadRequested; report_end ignores it.
bool WebViewGtk::report_download(const DownloadEvent& event) {
  assert_main_thread();
  if (!download_handler_) return true;
  return download_handler_(*this, event);
}

// Returning FALSE leaves the decision to WebKit's default, while TRUE says that it was made here,
// so each TRUE follows an ignore call. Responses, new windows and ordinary navigations are handled
// in that order, and other decision types are left to WebKit.
gboolean WebViewGtk::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer data) {
  return guarded("web view decide-policy", [&]() -> gboolean {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      auto* self = static_cast<WebViewGtk*>(data);
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIRequest* request = webkit_response_policy_decision_get_request(response);
      const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
      if (uri == nullptr) return FALSE;
      const Frame frame = webkit_response_policy_decision_is_main_frame_main_resource(response)
                              ? Frame::Main
                              : Frame::Sub;
      // Judged against the committed address, because the response belongs to a load that has not
      // replaced the current document yet.
      if (self->guard_.allow_response(uri, frame, self->committed_url())) return FALSE;
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
    // No page opens windows of its own; a few addresses go to the system's default handler.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      auto* self = static_cast<WebViewGtk*>(data);
      if (uri != nullptr &&
          new_window_goes_to_default_handler(self->label(), uri,
                                             webkit_navigation_action_is_user_gesture(action)
                                                 ? UserGesture::Present
                                                 : UserGesture::Absent)) {
        if (auto handler = default_handler(); handler.open_url) handler.open_url(uri);
      }
      // Refused in either case: when the address went to the default handler, a window here would
      // open it a second time.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (uri != nullptr) {
      auto* self = static_cast<WebViewGtk*>(data);
      const Redirect redirect =
          webkit_navigation_action_is_redirect(action) ? Redirect::Yes : Redirect::No;
      if (!self->guard_.allow_request(uri, self->committed_url(), redirect)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
    }
    // Local files are refused even when the guard has allowed the request. load() may have set
    // provisional_ for this address and no commit will come to clear it; left set, it would make
    // uri_changed drop later URI changes of the document still on show.
    if (uri != nullptr && NavigationGuard::is_local_file(uri)) {
      webkit_policy_decision_ignore(decision);
      // No load follows a refused request.
      static_cast<WebViewGtk*>(data)->provisional_ = false;
      return TRUE;
    }
    return FALSE;
  });
}

void WebViewGtk::load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  guarded("web view load-changed", [&] {
    auto* self = static_cast<WebViewGtk*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        // Loads begun by the page itself do not pass through load(), so the flag is set here for
        // them.
        self->provisional_ = true;
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->provisional_ = false;
        self->guard_.main_frame_committed();
        // The address is stored before the application hears of the commit, so code reacting to
        // page_committed reads the new one from url().
        self->set_url(webkit_web_view_get_uri(view));
        // A new document: a generation of its own, without event listeners.
        self->app_.page_committed(self->label());
        break;
      case WEBKIT_LOAD_FINISHED:
        // WebKit also sends this after a load that failed before committing, and the old
        // document's URI changes must count again from then on.
        self->provisional_ = false;
        break;
      default:
        break;
    }
  });
}

// With "/a" committed, a fragment change to "/a#x" is stored at once. When "/b" is then requested,
// its notification is skipped and url_ stays "/a#x" until load_changed stores "/b" at the commit.
void WebViewGtk::uri_changed(WebKitWebView* view, GParamSpec*, gpointer data) {
  guarded("web view notify::uri", [&] {
    auto* self = static_cast<WebViewGtk*>(data);
    // Inside the committed document (history.pushState, fragments) the URI follows the document;
    // while a load is pending it names a document that does not exist yet.
    if (!self->provisional_) self->set_url(webkit_web_view_get_uri(view));
  });
}

// The posted closure holds a shared pointer, so the window still exists when the close request
// runs, even if its other owners have let go by then.
void WebViewGtk::close_requested(WebKitWebView*, gpointer data) {
  guarded("web view close", [&] {
    auto* self = static_cast<WebViewGtk*>(data);
    // Leave WebKit's signal before the view may be destroyed.
    self->app_.post_to_main(
        [window = self->window_.shared_from_this()] { window->request_close(); });
  });
}

// Returns a copy, so the policy checks work on a stable address without holding the lock. Unlike
// url(), it does not ask whether the window is alive.
std::string WebViewGtk::committed_url() const {
  std::scoped_lock lock(url_mutex_);
  return url_;
}

void WebViewGtk::set_url(const char* url) {
  std::scoped_lock lock(url_mutex_);
  // WebKit reports a null URI for a view without one, and that is stored as an empty string.
  url_ = url != nullptr ? url : "";
}

}  // namespace pelmora_desktop::host::gtk
