/*
 * Builds the WebKit context that the web views load in, and answers the two callbacks it registers
 * on it. create() sets up storage first, then the cookie file, then the local scheme and the
 * download signal, so a returned context is ready for its first page. Requests for the local
 * scheme come back through serve_local_page, which turns the page handler's answer into a WebKit
 * response. Downloads are passed on to the WebViewGtk found on the view that started them.
 */
#include "src/host/gtk/web_context_gtk.h"

#include <libsoup/soup.h>

#include <string>

#include "config/local_origin.h"
#include "config/local_page_handler.h"
#include "src/host/gtk/callback_guard.h"
#include "src/host/gtk/main_thread.h"
#include "src/host/gtk/web_view_gtk.h"

namespace pelmora_desktop::host::gtk {

std::expected<std::unique_ptr<WebContextGtk>, HostError> WebContextGtk::create(
    const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
    const app_context::AssetSource& assets, const app_context::SecuritySettings& security) {
  assert_main_thread();
  // Allocated before anything is registered, because the scheme callback keeps the raw address.
  // Moving the unique_ptr out to the caller leaves that address unchanged, so the object must stay
  // alive for as long as the context can serve requests.
  std::unique_ptr<WebContextGtk> self(new WebContextGtk(assets, security));
  self->data_manager_ = GObjectPtr<WebKitWebsiteDataManager>::adopt(webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr));
  self->context_ = GObjectPtr<WebKitWebContext>::adopt(
      webkit_web_context_new_with_website_data_manager(self->data_manager_.get()));
  if (!self->context_) {
    return std::unexpected(
        HostError{HostError::Code::BuildFailed, "the web view context could not be created"});
  }
  // WebKit keeps cookies in memory only unless told where to store them; the web application's
  // sign-in must survive a restart.
  WebKitCookieManager* cookies =
      webkit_website_data_manager_get_cookie_manager(self->data_manager_.get());
  const auto cookie_file = data_dir / "cookies.sqlite";
  webkit_cookie_manager_set_persistent_storage(cookies, cookie_file.c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);

  const std::string scheme(app_context::local_app_scheme);
  webkit_web_context_register_uri_scheme(self->context_.get(), scheme.c_str(),
                                         &WebContextGtk::serve_local_page, self.get(), nullptr);
  g_signal_connect(self->context_.get(), "download-started",
                   G_CALLBACK(&WebContextGtk::route_download), nullptr);
  return self;
}

// A request without a URI is handed to the page handler as an empty string, so the handler decides
// that answer too.
void WebContextGtk::serve_local_page(WebKitURISchemeRequest* request, gpointer data) {
  guarded("local page request", [&] {
    assert_main_thread();
    auto* self = static_cast<WebContextGtk*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    app_context::LocalPageResponse answer =
        app_context::local_page_handler(self->assets_, self->security_, uri != nullptr ? uri : "");

    // g_bytes_new copies the body, since WebKit may read the stream after this function has
    // returned and `answer` is gone.
    GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
    GObjectPtr<GInputStream> stream =
        GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    // The stream holds its own reference to the bytes, so dropping ours leaves the stream as their
    // owner.
    g_bytes_unref(bytes);
    GObjectPtr<WebKitURISchemeResponse> response = GObjectPtr<WebKitURISchemeResponse>::adopt(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) {
      // Appending keeps repeated header names as separate entries, where replacing would keep the
      // last value alone.
      soup_message_headers_append(headers, name.c_str(), value.c_str());
    }
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
  });
}

void WebContextGtk::route_download(WebKitWebContext*, WebKitDownload* download, gpointer) {
  guarded("web context download-started", [&] {
    assert_main_thread();
    WebKitWebView* view = webkit_download_get_web_view(download);
    if (view == nullptr) return;
    // A view without a WebViewGtk attached yields null, and its download then runs on untracked.
    if (auto* web_view = WebViewGtk::from_widget(view)) web_view->track_download(download);
  });
}

}  // namespace pelmora_desktop::host::gtk
