#pragma once
// The one WebKit web context of the application: a persistent website data manager with persistent
// cookies, the local page scheme served from the asset table, and download routing to the web view
// that started each download. Main thread only.

#include <webkit2/webkit2.h>

#include <expected>
#include <filesystem>
#include <memory>

#include "config/app_configuration.h"
#include "config/asset_table.h"
#include "src/host/gtk/gobject_ptr.h"
#include "src/host/host_error.h"

namespace pelmora_desktop::host::gtk {

class WebContextGtk {
 public:
  // `assets` and `security` must outlive the context (the application owns all three).
  static std::expected<std::unique_ptr<WebContextGtk>, HostError> create(
      const std::filesystem::path& data_dir, const std::filesystem::path& cache_dir,
      const app_context::AssetSource& assets, const app_context::SecuritySettings& security);

  WebKitWebContext* context() const { return context_.get(); }

 private:
  WebContextGtk(const app_context::AssetSource& assets,
                const app_context::SecuritySettings& security)
      : assets_(assets), security_(security) {}
  static void serve_local_page(WebKitURISchemeRequest* request, gpointer self);
  static void route_download(WebKitWebContext* context, WebKitDownload* download, gpointer);

  const app_context::AssetSource& assets_;
  const app_context::SecuritySettings& security_;
  GObjectPtr<WebKitWebsiteDataManager> data_manager_;
  GObjectPtr<WebKitWebContext> context_;
};

}  // namespace pelmora_desktop::host::gtk
