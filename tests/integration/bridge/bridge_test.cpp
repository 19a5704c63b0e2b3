// Pages in real windows call the host through the bridge: the program's commands, facility
// commands under the permission tables, events both ways, and the page error reporter. Pages
// report by setting their location's fragment, which the host's committed URL follows.
#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "src/host/core/opener_facility.h"
#include "src/injected_scripts.h"
#include "src/native_drive.h"
#include "src/telemetry_seam.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/page_server.h"

namespace pelmora_desktop::testing {
namespace {

// Settles every call of `calls` (a JS array of [command, arguments]) and reports the outcomes as
// JSON in the fragment: [{"ok": bool, "value": ..., "type": typeof value}].
std::string call_all_script(std::string_view calls) {
  return "var api = window.host_api_global;"
         "Promise.all(" +
         std::string(calls) +
         ".map(function (c) {"
         "  return api.core.invoke(c[0], c[1]).then("
         "    function (v) { return {ok: true, value: v === undefined ? null : v, type: typeof v}; "
         "},"
         "    function (e) { return {ok: false, value: e, type: typeof e}; });"
         "})).then(function (r) { location.hash = encodeURIComponent(JSON.stringify(r)); });";
}

// One outcome as the page reports it.
nlohmann::json answered(nlohmann::json value) {
  return {{"ok", true},
          {"type", value.is_string()    ? "string"
                   : value.is_object()  ? "object"
                   : value.is_null()    ? "object"
                   : value.is_boolean() ? "boolean"
                                        : "number"},
          {"value", value}};
}
nlohmann::json refused(std::string text) {
  return {{"ok", false}, {"type", "string"}, {"value", std::move(text)}};
}

class BridgeTest : public HostTest {
 protected:
  void TearDown() override {
    set_shell_error_reporter({});
    host::set_default_handler(host::DefaultHandler{});
  }

  // The built-in context (configuration, permission tables, the seven API scripts) with `pages`
  // as the local page table.
  static app_context::ApplicationContext bridge_context(std::unique_ptr<MapAssetSource> pages) {
    auto context = app_context::create_context(app_context::embedded_asset_table());
    context.assets = std::move(pages);
    return context;
  }

  std::unique_ptr<host::App> make_bridge_app(std::unique_ptr<MapAssetSource> pages,
                                             host::SetupHook setup) {
    host::AppBuilder builder;
    builder.notifications()
        .opener()
        .deep_link()
        .setup(std::move(setup))
        .dialog()
        .updater()
        .command_handler(&invoke_handler);
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), bridge_context(std::move(pages)));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  // Opens window `label` on `url`, runs until its committed URL carries a fragment and returns the
  // fragment, decoded.
  std::string fragment_of(host::App& app, const std::shared_ptr<host::Window>& window) {
    std::string fragment;
    run_until(app, [&] {
      auto url = window->web_view().url().value_or("");
      auto hash = url.find('#');
      if (hash == std::string::npos) return false;
      fragment = percent_decoded(url.substr(hash + 1));
      return true;
    });
    return fragment;
  }

  static host::SetupHook open_window(std::shared_ptr<host::Window>& out, std::string label,
                                     host::WebViewUrl url, std::vector<std::string> scripts = {}) {
    return opening_window(out, {.label = std::move(label),
                                .url = std::move(url),
                                .initialization_scripts = std::move(scripts)});
  }
};

// A stand-in of a remote web page: plain http, never the local page origin.
class RemotePage {
 public:
  explicit RemotePage(std::string html)
      : server_([html = std::move(html)](httplib::Server& server) {
          server.Get("/", [html](const httplib::Request&, httplib::Response& res) {
            res.set_content(html, "text/html");
          });
        }) {}
  std::string url() const { return server_.url(); }

 private:
  PageServer server_;
};

TEST_F(BridgeTest, LocalPageGetsProgramCommandsAndItsGrantsAndExactRefusals) {
  struct Window {
    const char* label;
    nlohmann::json updater_answer;
  };
  for (const Window& w :
       {Window{"main", nullptr},
        Window{"upload-settings", refused("Command plugin:updater|check not allowed by ACL")}}) {
    SCOPED_TRACE(w.label);
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "",
                    call_all_script("[['native_auth_status'], ['plugin:app|version'],"
                                    " ['plugin:window|set_title', {title: 'x'}],"
                                    " ['native_login', {any: 1}], ['plugin:window|title'],"
                                    " ['plugin:app|bundle_type'], ['plugin:nothing|here'],"
                                    " ['Plugin:app|version'], ['plugin:app|version|more'],"
                                    " ['plugin:updater|check']]"));
    std::shared_ptr<host::Window> window;
    auto app = make_bridge_app(std::move(pages),
                               open_window(window, w.label, host::WebViewUrl::app("index.html")));
    ASSERT_NE(app, nullptr);
    auto outcome = nlohmann::json::parse(fragment_of(*app, window), nullptr, false);
    nlohmann::json updater = w.updater_answer;
    if (std::string(w.label) == "main") {
      // "main" passes the check and the updater asks for its manifest, which this test offers no
      // server for: the refusal is the updater's own.
      ASSERT_TRUE(outcome.is_array() && outcome.size() == 10) << outcome;
      const nlohmann::json& answer = outcome[9];
      ASSERT_TRUE(answer["value"].is_string()) << answer;
      EXPECT_TRUE(answer["value"].get<std::string>().starts_with("update manifest request failed"))
          << answer;
      updater = refused(answer["value"].get<std::string>());
    }
    const nlohmann::json expected = {
        answered({{"authenticated", false}, {"email", nullptr}, {"expires_at", nullptr}}),
        answered("2.1.3"),
        refused("Command plugin:window|set_title not allowed by ACL"),
        refused(std::string(macos_only_message)),
        answered(""),
        refused("Command bundle_type not found"),
        refused("Command plugin:nothing|here not allowed by ACL"),
        refused("Command Plugin:app|version not found"),
        refused("Command plugin:app|version|more not allowed by ACL"),
        updater,
    };
    EXPECT_EQ(outcome, expected);
  }
}

TEST_F(BridgeTest, RemotePageGetsProgramCommandsButNoFacilityCommand) {
  RemotePage remote(
      "<!doctype html><script>" +
      call_all_script("[['native_auth_status'], ['native_logout'], ['plugin:app|version'],"
                      " ['plugin:event|listen', {event: 'x', handler: 1}],"
                      " ['plugin:event|emit', {event: 'x'}], ['plugin:opener|open_url',"
                      " {url: 'https://example.test/'}], ['plugin:deep-link|get_current'],"
                      " ['plugin:notification|notify', {options: {title: 't'}}]]") +
      "</script>");
  std::shared_ptr<host::Window> window;
  auto app = make_bridge_app(std::make_unique<MapAssetSource>(),
                             open_window(window, "main", host::WebViewUrl::external(remote.url())));
  ASSERT_NE(app, nullptr);
  auto outcome = nlohmann::json::parse(fragment_of(*app, window), nullptr, false);
  const nlohmann::json expected = {
      answered({{"authenticated", false}, {"email", nullptr}, {"expires_at", nullptr}}),
      answered(nullptr),
      refused("Command plugin:app|version not allowed by ACL"),
      refused("Command plugin:event|listen not allowed by ACL"),
      refused("Command plugin:event|emit not allowed by ACL"),
      refused("Command plugin:opener|open_url not allowed by ACL"),
      refused("Command plugin:deep-link|get_current not allowed by ACL"),
      refused("Command plugin:notification|notify not allowed by ACL"),
  };
  EXPECT_EQ(outcome, expected);
}

// Records native deliveries; any thread.
struct Heard {
  std::mutex mutex;
  std::vector<host::Event> events;
  void add(const host::Event& event) {
    std::scoped_lock lock(mutex);
    events.push_back(event);
  }
  std::vector<host::Event> snapshot() {
    std::scoped_lock lock(mutex);
    return events;
  }
};

TEST_F(BridgeTest, LocalPageAndNativeCodeExchangeEvents) {
  auto pages = std::make_unique<MapAssetSource>();
  // Listens first, then tells native code it is ready; native code answers to this window only.
  pages->add_page("/index.html", "",
                  "var ev = window.host_api_global.event;"
                  "ev.listen('to-page', function (e) {"
                  "  location.hash = encodeURIComponent(JSON.stringify(e.payload));"
                  "}).then(function () { return ev.emit('page-ready', {n: 1}); });");
  std::shared_ptr<host::Window> window;
  Heard heard;
  auto open = open_window(window, "upload-settings", host::WebViewUrl::app("index.html"));
  auto app = make_bridge_app(std::move(pages), [&](host::App& app) {
    app.events().listen("page-ready", [&heard, &app](const host::Event& event) {
      heard.add(event);
      // A listener of another window must not hear it; this window's page must.
      app.events().emit_to("main", "to-page", "wrong window");
      app.events().emit_to("upload-settings", "to-page", {{"answer", 42}});
    });
    return open(app);
  });
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(fragment_of(*app, window), R"({"answer":42})");
  auto events = heard.snapshot();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "page-ready");
  EXPECT_EQ(events[0].payload, nlohmann::json({{"n", 1}}));
  ASSERT_TRUE(events[0].source.has_value());
  EXPECT_EQ(events[0].source->window_label, "upload-settings");
  EXPECT_TRUE(events[0].source->local_page);
}

TEST_F(BridgeTest, AThrownErrorOnTheStartPageReachesTheTelemetrySeam) {
  std::mutex mutex;
  std::optional<ShellErrorReport> report;
  set_shell_error_reporter([&](ShellErrorReport r) {
    std::scoped_lock lock(mutex);
    if (!report) report = std::move(r);
  });
  auto pages = std::make_unique<MapAssetSource>();
  pages->add_page("/index.html", "", "function deep() { throw new Error('boom'); } deep();");
  std::shared_ptr<host::Window> window;
  auto app = make_bridge_app(std::move(pages),
                             open_window(window, "main", host::WebViewUrl::app("index.html"),
                                         {std::string(local_page_error_reporter())}));
  ASSERT_NE(app, nullptr);
  run_until(*app, [&] {
    std::scoped_lock lock(mutex);
    return report.has_value();
  });
  std::scoped_lock lock(mutex);
  ASSERT_TRUE(report.has_value());
  EXPECT_NE(report->message.find("boom"), std::string::npos) << report->message;
  ASSERT_TRUE(report->stack.has_value());
  EXPECT_NE(report->stack->find("deep"), std::string::npos) << *report->stack;
  EXPECT_EQ(report->page, "/index.html");
}

// Local pages as served, with the keys asked for; any thread.
class RecordingPages final : public app_context::AssetSource {
 public:
  explicit RecordingPages(std::unique_ptr<MapAssetSource> pages) : pages_(std::move(pages)) {}
  void setup() override { pages_->setup(); }
  std::optional<std::string> get(std::string_view key) const override {
    {
      std::scoped_lock lock(mutex_);
      asked_.emplace_back(key);
    }
    return pages_->get(key);
  }
  std::span<const app_context::StoredFile> iterate() const override { return pages_->iterate(); }
  std::vector<app_context::PolicyHash> policy_hashes(std::string_view key) const override {
    return pages_->policy_hashes(key);
  }
  std::vector<std::string> asked() const {
    std::scoped_lock lock(mutex_);
    return asked_;
  }

 private:
  std::unique_ptr<MapAssetSource> pages_;
  mutable std::mutex mutex_;
  mutable std::vector<std::string> asked_;
};

// A remote page that calls a facility command and then tries to reach the local origin, by a
// frame and by navigating, gets no local grant: the host loads neither the frame nor the page,
// and the call is refused as the remote page's. Had the navigation been allowed, the document
// would be gone before its timer fired.
TEST_F(BridgeTest, ARemotePageCannotReachTheLocalOriginOrItsGrants) {
  auto pages = std::make_unique<MapAssetSource>();
  pages->add_page("/landing.html", "",
                  "window.host_api_global.event.emit('landed', location.href);");
  pages->add_page("/frame.html", "", "");
  auto recording = std::make_unique<RecordingPages>(std::move(pages));
  RecordingPages& served = *recording;
  RemotePage remote(
      "<!doctype html><body><script>"
      "var api = window.host_api_global;"
      "api.core.invoke('plugin:event|emit', {event: 'leaked'});"
      "addEventListener('pagehide', function () {"
      "  api.core.invoke('plugin:event|emit', {event: 'leaked'});"
      "});"
      "var frame = document.createElement('iframe');"
      "frame.src = 'pelmora-app://localhost/frame.html';"
      "document.body.appendChild(frame);"
      "setTimeout(function () { location.hash = 'stayed'; }, 1500);"
      "location.href = 'pelmora-app://localhost/landing.html';"
      "</script></body>");
  std::shared_ptr<host::Window> window;
  Heard heard;
  auto open = open_window(window, "main", host::WebViewUrl::external(remote.url()));
  host::AppBuilder builder;
  builder.setup([&](host::App& app) {
    for (const char* name : {"landed", "leaked"}) {
      app.events().listen(name, [&heard](const host::Event& event) { heard.add(event); });
    }
    return open(app);
  });
  auto context = bridge_context(std::make_unique<MapAssetSource>());
  context.assets = std::move(recording);
  host::gtk::BackendGtk backend;
  auto app = backend.build(std::move(builder), std::move(context));
  ASSERT_TRUE(app.has_value()) << app.error().message;
  std::string url;
  run_until(**app, [&] {
    url = window->web_view().url().value_or("");
    return url.ends_with("#stayed") || url.starts_with("pelmora-app:");
  });
  EXPECT_EQ(url, remote.url() + "#stayed");
  EXPECT_EQ(served.asked(), std::vector<std::string>{});
  EXPECT_TRUE(heard.snapshot().empty());
}

// The page-side link handling hands a new-window link of a local page to the opener; the same
// link on a remote page is the web view's, whose new-window request without a gesture is ignored.
TEST_F(BridgeTest, NewWindowLinksOfLocalPagesGoToTheDefaultHandler) {
  std::mutex mutex;
  std::vector<std::string> opened;
  host::set_default_handler(host::DefaultHandler{
      .open_url =
          [&](std::string url) {
            std::scoped_lock lock(mutex);
            opened.push_back(std::move(url));
          },
      .reveal_item = {},
  });
  const std::string link_page =
      "var a = document.createElement('a'); a.href = 'https://example.test/share';"
      "a.target = '_blank'; document.body.appendChild(a); a.click();"
      "var b = document.createElement('a'); b.href = 'file:///etc/passwd';"
      "b.target = '_blank'; document.body.appendChild(b); b.click();"
      "setTimeout(function () { location.hash = 'clicked'; }, 0);";
  struct Case {
    bool local;
    std::vector<std::string> expected;
  };
  for (const Case& c : {Case{true, {"https://example.test/share"}}, Case{false, {}}}) {
    SCOPED_TRACE(c.local ? "local" : "remote");
    opened.clear();
    RemotePage remote("<!doctype html><body><script>" + link_page + "</script></body>");
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "", link_page);
    std::shared_ptr<host::Window> window;
    auto app = make_bridge_app(std::move(pages),
                               open_window(window, "main",
                                           c.local ? host::WebViewUrl::app("index.html")
                                                   : host::WebViewUrl::external(remote.url())));
    ASSERT_NE(app, nullptr);
    // The opener's answer follows the click; wait for it where one is expected.
    run_until(*app, [&] {
      std::scoped_lock lock(mutex);
      return window->web_view().url().value_or("").ends_with("#clicked") &&
             opened.size() >= c.expected.size();
    });
    std::scoped_lock lock(mutex);
    EXPECT_EQ(opened, c.expected);
  }
}

}  // namespace
}  // namespace pelmora_desktop::testing
