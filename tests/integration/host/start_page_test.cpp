// Window "main" as the setup hook builds it, on the real start page, against the https stand-in
// of the service's web origin: the start page's digest holds under the content policy, the
// injected platform script runs first, and the page sends the window on to the web origin.
#include <gtest/gtest.h>

#include <pelmora/build_settings.h>

#include "src/startup.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/standin/standin.h"

namespace pelmora_desktop::testing {
namespace {

class StartPageTest : public HostTest {};

TEST_F(StartPageTest, MainWindowReachesTheWebOriginWithThePlatformGlobals) {
  const std::string origin(build_settings::web_origin);
  auto web = test_support::standin::StandinServer::start(
      origin.substr(std::string_view("https://").size()), [](httplib::Server& server) {
        server.Get("/", [](const httplib::Request& req, httplib::Response& res) {
          res.set_content(
              "<!doctype html><script>location.hash = [window.__PELMORA_APP_PLATFORM,"
              " window.__PELMORA_WEB_ORIGIN, navigator.userAgent.length,"
              " '" +
                  req.get_header_value("User-Agent").substr(0, 11) + "'].join('|');</script>",
              "text/html");
        });
      });
  ASSERT_TRUE(web.has_value()) << web.error().message;

  auto context = app_context::create_context(app_context::embedded_asset_table());
  host::AppBuilder builder;
  builder.setup(&setup_app);
  host::gtk::BackendGtk backend;
  auto app = backend.build(std::move(builder), std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  std::string url;
  run_until(**app, [&] {
    auto main = (*app)->window("main");
    if (!main) return false;
    url = main->web_view().url().value_or("");
    return url.starts_with(origin) && url.find('#') != std::string::npos;
  });
  EXPECT_EQ(url, origin + "/#windows|" + origin + "|116|Mozilla/5.0");
}

}  // namespace
}  // namespace pelmora_desktop::testing
