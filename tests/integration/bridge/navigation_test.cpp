// Window "main" leaving a local page for the web origin, served by its https stand-in: the remote
// side cannot send the window back to the local origin by a redirect.
#include <gtest/gtest.h>

#include <pelmora/build_settings.h>

#include <atomic>
#include <chrono>
#include <string>

#include "src/lib.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/standin/standin.h"

namespace pelmora_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string web_origin(build_settings::web_origin);

class NavigationTest : public HostTest {
 protected:
  void serve(test_support::standin::StandinServer::Routes routes) {
    auto server = test_support::standin::StandinServer::start(build_settings::first_web_domain,
                                                              std::move(routes));
    ASSERT_TRUE(server.has_value()) << server.error().message;
    web_ = std::move(*server);
  }

  std::unique_ptr<test_support::standin::StandinServer> web_;
};

// The start page sends window "main" on to the web origin, whose answer redirects to a local
// page. Allowed, the remote side would choose which local page, with its grants, the window
// shows; the redirect is refused and the window stays on the start page.
TEST_F(NavigationTest, ARedirectToTheLocalOriginDuringTheStartPageHandOffIsRefused) {
  std::atomic<bool> redirected = false;
  serve([&](httplib::Server& server) {
    server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "pelmora-app://localhost/upload-settings.html");
      redirected = true;
    });
  });
  if (HasFatalFailure()) return;

  auto context = app_context::create_context(app_context::embedded_asset_table());
  host::AppBuilder builder;
  builder.setup([](host::App& app) -> std::expected<void, host::SetupError> {
    auto window = app.create_window(main_window_settings({}));
    if (!window) return std::unexpected(host::SetupError{window.error().message});
    return {};
  });
  host::gtk::BackendGtk backend;
  auto app = backend.build(std::move(builder), std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  // Nothing marks a refusal, so the window has a while after the redirect to show what it loads.
  std::optional<std::chrono::steady_clock::time_point> settled;
  std::vector<std::string> shown;
  run_until(**app, [&] {
    auto main = (*app)->window("main");
    auto url = main ? main->web_view().url().value_or("") : "";
    if (!url.empty() && (shown.empty() || shown.back() != url)) shown.push_back(url);
    if (!settled && redirected) settled = std::chrono::steady_clock::now() + 2s;
    return settled && std::chrono::steady_clock::now() > *settled;
  });
  EXPECT_EQ(shown, std::vector<std::string>{"pelmora-app://localhost/index.html"});
}

}  // namespace
}  // namespace pelmora_desktop::testing
