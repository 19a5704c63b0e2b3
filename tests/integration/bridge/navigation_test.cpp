// Window "main" leaving a local page for the web origin, served by its https stand-in: nothing
// meant for the local page's document reaches the remote one, and the remote side cannot send the
// window back to the local origin by a redirect.
#include <gtest/gtest.h>

#include <pelmora/build_settings.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "src/startup.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/standin/standin.h"

namespace pelmora_desktop::testing {
namespace {

using namespace std::chrono_literals;

const std::string web_origin(build_settings::web_origin);

// Runs at the start of every document of the window, in the page's own world: counts the event
// deliveries that reach the document, whoever they were meant for.
constexpr std::string_view count_deliveries =
    "document.addEventListener('pelmora-bridge-event', function () {"
    "  window.__delivered = (window.__delivered || 0) + 1;"
    "});";

class NavigationTest : public HostTest {
 protected:
  void serve(test_support::standin::StandinServer::Routes routes) {
    auto server = test_support::standin::StandinServer::start(build_settings::first_web_domain,
                                                              std::move(routes));
    ASSERT_TRUE(server.has_value()) << server.error().message;
    web_ = std::move(*server);
  }

  // The built-in context (permission tables, API scripts) with `pages` as the local pages.
  static app_context::ApplicationContext context_over(std::unique_ptr<MapAssetSource> pages) {
    auto context = app_context::create_context(app_context::embedded_asset_table());
    context.assets = std::move(pages);
    return context;
  }

  std::unique_ptr<test_support::standin::StandinServer> web_;
};

// Native code emits to window "main" every half millisecond while the window goes from a listening
// local page to a remote one. The remote page counts what reaches it after its document started.
TEST_F(NavigationTest, EventsForALocalPageNeverReachTheRemotePageThatReplacesIt) {
  serve([](httplib::Server& server) {
    server.Get("/landing", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<!doctype html><script>setTimeout(function () {"
          "  location.hash = 'delivered-' + (window.__delivered || 0);"
          "}, 1500);</script>",
          "text/html");
    });
  });
  if (HasFatalFailure()) return;

  auto pages = std::make_unique<MapAssetSource>();
  // Once the ticks flow, it asks to be replaced.
  pages->add_page("/index.html", "",
                  "var ev = window.host_api_global.event; var ticks = 0;"
                  "ev.listen('tick', function () { if (++ticks === 20) ev.emit('ticking'); })"
                  ".then(function () { return ev.emit('listening'); });");
  std::atomic<bool> stop = false;
  std::thread emitter;
  std::atomic<bool> navigated = false;
  host::AppBuilder builder;
  builder.setup([&](host::App& app) -> std::expected<void, host::SetupError> {
    app.events().listen("listening", [&](const host::Event&) {
      emitter = std::thread([&] {
        for (int n = 0; !stop; ++n) {
          app.events().emit_to("main", "tick", n);
          std::this_thread::sleep_for(500us);
        }
      });
    });
    app.events().listen("ticking", [&](const host::Event&) {
      if (navigated.exchange(true)) return;
      if (auto main = app.window("main")) (void)main->web_view().navigate(web_origin + "/landing");
    });
    auto settings = main_on_start_page();
    settings.initialization_scripts = {std::string(count_deliveries)};
    std::shared_ptr<host::Window> main;
    return open_window(app, main, std::move(settings));
  });
  host::gtk::BackendGtk backend;
  auto app = backend.build(std::move(builder), context_over(std::move(pages)));
  ASSERT_TRUE(app.has_value()) << app.error().message;

  std::string url;
  run_until(**app, [&] {
    auto main = (*app)->window("main");
    url = main ? main->web_view().url().value_or("") : "";
    return url.find("#delivered-") != std::string::npos;
  });
  stop = true;
  if (emitter.joinable()) emitter.join();
  EXPECT_TRUE(navigated.load());
  EXPECT_EQ(url, web_origin + "/landing#delivered-0");
}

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
