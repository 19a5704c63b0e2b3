#pragma once
// The WebKitGTK web view of one window. Public operations may be called from any thread; the
// GTK-side members (attach, detach, track_download, from_widget) on the main thread only.

#include <webkit2/webkit2.h>

#include <mutex>
#include <string>

#include "src/host/core/navigation_guard.h"
#include "src/host/web_view.h"

namespace pelmora_desktop::host::gtk {

class AppGtk;
class WindowGtk;

class WebViewGtk final : public WebView {
 public:
  WebViewGtk(AppGtk& app, WindowGtk& window);

  const std::string& label() const override;
  App& app() override;
  std::expected<void, HostError> evaluate_script(std::string script) override;
  std::expected<void, HostError> navigate(std::string url) override;
  std::expected<std::string, HostError> url() const override;
  runtime::Task<std::expected<std::vector<Cookie>, HostError>> cookies_for_url(
      std::string url) override;
  runtime::Task<std::expected<void, HostError>> delete_cookie(Cookie cookie) override;

  // Main thread. Takes the widget the window created and wires its signals.
  void attach(WebKitWebView* view, DownloadHandler download_handler);
  // Main thread: starts loading `url` in the main frame.
  void load(const char* url);
  // Main thread, when the window is destroyed.
  void detach();
  // Main thread: follows one download of this view and reports it to the download handler.
  void track_download(WebKitDownload* download);
  static WebViewGtk* from_widget(WebKitWebView* view);
  // Main thread: the WebKit view, null once detached.
  WebKitWebView* widget() const { return view_; }
  // Main thread: hands a download event to the handler; true (go ahead) when there is none.
  bool report_download(const DownloadEvent& event);

 private:
  static gboolean decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                WebKitPolicyDecisionType type, gpointer self);
  static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
  static void uri_changed(WebKitWebView* view, GParamSpec*, gpointer self);
  static void close_requested(WebKitWebView* view, gpointer self);
  void set_url(const char* url);
  std::string committed_url() const;

  AppGtk& app_;
  WindowGtk& window_;
  WebKitWebView* view_ = nullptr;  // owned by the window's widget tree
  // A load was asked for or has started but not committed: the view's URI is not the document's.
  bool provisional_ = false;
  NavigationGuard guard_;
  DownloadHandler download_handler_;
  mutable std::mutex url_mutex_;
  std::string url_;
};

}  // namespace pelmora_desktop::host::gtk
