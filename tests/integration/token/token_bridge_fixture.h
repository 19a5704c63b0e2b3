#pragma once
// Fixtures of the token hand-over tests: window "main" as the setup hook builds it, and a runtime
// task that shows each stand-in page of the web application (tests/support/web_app_pages.h) and
// runs one extraction there. The scenario runs on the runtime; the test's thread runs the GTK loop
// until it is done.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pelmora/build_settings.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/asset_table.h"
#include "config/context.h"
#include "config/windows.h"
#include "src/app_token_host.h"
#include "src/base/runtime/runtime.h"
#include "src/host/app.h"
#include "src/host/gtk/backend_gtk.h"
#include "src/startup.h"
#include "src/token/desktop_token_provider.h"
#include "src/token/token_source.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/standin/standin.h"
#include "tests/support/web_app_pages.h"

namespace pelmora_desktop::testing {

using namespace std::chrono_literals;

// Only turns a hang into a failure; a healthy step takes a fraction of it.
inline constexpr auto kStepDeadline = 10s;
inline constexpr auto kPollStep = 20ms;

enum class MainWindowState { Shown, Hidden };
// None only shows the page, for one that leaves something behind for a later visit: its result is
// Other "not asked", and it sees the bridge cookies that its origin holds once the page is ready.
enum class Extraction { Run, None };

// One extraction: the page window "main" shows while it runs.
struct Visit {
  std::string origin;  // where the page lives, and so where its script writes the bridge cookies
  std::string path;
  MainWindowState window = MainWindowState::Shown;
  // Records the bridge cookies on `origin` while the extraction runs, and whether the profile's
  // cookie file held their values when they were first seen.
  bool watch_bridge_cookies = false;
  Extraction extraction = Extraction::Run;
};

struct VisitOutcome {
  std::optional<token::TokenResult> result;         // none when the visit could not be carried out
  std::vector<std::string> bridge_cookies_seen;     // "name=value", when watched
  std::vector<std::string> bridge_cookies_on_disk;  // of those seen, the ones in the cookie file
  std::vector<std::string> bridge_cookies_left;  // "name=value", once the final clear had its time
  std::string problem;                           // why the visit could not be carried out
};

inline std::string describe(const token::TokenResult& result) {
  if (result) return "token " + *result;
  switch (result.error().kind) {
    case token::TokenError::Kind::NotAuthenticated:
      return "NotAuthenticated";
    case token::TokenError::Kind::Expired:
      return "Expired";
    case token::TokenError::Kind::Other:
      return "Other: " + result.error().message;
  }
  return "?";
}

inline std::string describe(const VisitOutcome& outcome) {
  if (!outcome.result) return "not carried out: " + outcome.problem;
  return describe(*outcome.result);
}

// Built as the setup hook builds it for the upload services.
inline std::shared_ptr<token::TokenProvider> program_token_provider(host::App& app) {
  token::TokenSource source{.app = std::make_shared<AppTokenHost>(app)};
  return token::create_token_provider(std::move(source), std::chrono::seconds(300));
}

struct ScenarioState {
  std::mutex mutex;
  std::vector<VisitOutcome> outcomes;  // guarded by `mutex`
  std::atomic<bool> finished = false;
  runtime::JoinHandle<void> task;  // set and read on the test's thread
};

inline runtime::Task<std::string> wait_for_url(host::WebView& web_view, std::string expected) {
  const auto limit = std::chrono::steady_clock::now() + kStepDeadline;
  while (web_view.url().value_or("") != expected) {
    if (std::chrono::steady_clock::now() > limit) {
      co_return fmt::format("window \"main\" never showed {} (it shows {})", expected,
                            web_view.url().value_or("nothing"));
    }
    co_await runtime::sleep_for(kPollStep);
  }
  co_return std::string();
}

inline runtime::Task<std::string> wait_until_hidden(host::Window& window) {
  const auto limit = std::chrono::steady_clock::now() + kStepDeadline;
  while (window.is_visible().value_or(true)) {
    if (std::chrono::steady_clock::now() > limit) co_return "window \"main\" never hid";
    co_await runtime::sleep_for(kPollStep);
  }
  co_return std::string();
}

// The bridge cookies that the web view's store holds for the root of `origin`, as "name=value".
inline runtime::Task<std::expected<std::vector<std::string>, std::string>> bridge_cookies(
    host::WebView& web_view, std::string origin) {
  auto read = web_view.cookies_for_url(origin + "/");
  auto cookies = co_await std::move(read);
  if (!cookies) co_return std::unexpected("cookie read failed: " + cookies.error().message);
  std::vector<std::string> bridge;
  for (const auto& cookie : *cookies) {
    if (cookie.name == token::token_cookie_name || cookie.name == token::error_cookie_name) {
      bridge.push_back(cookie.name + "=" + cookie.value);
    }
  }
  co_return bridge;
}

// The clear is a script the extraction only dispatches, so its effect reaches the store a moment
// after the extraction ends. The bridge cookies are session cookies and never lapse by
// themselves: a store found empty means they were cleared.
inline constexpr auto kClearDeadline = 3s;

// What is left of the bridge cookies once the store shows none, or at kClearDeadline.
inline runtime::Task<std::expected<std::vector<std::string>, std::string>>
bridge_cookies_after_clear(host::WebView& web_view, std::string origin) {
  const auto limit = std::chrono::steady_clock::now() + kClearDeadline;
  for (;;) {
    auto read = bridge_cookies(web_view, origin);
    auto left = co_await std::move(read);
    if (!left || left->empty() || std::chrono::steady_clock::now() > limit) co_return left;
    co_await runtime::sleep_for(kPollStep);
  }
}

// The bytes of the web views' persistent cookie store: the database and, while a write is under
// way, its journal. Blocking; small files.
inline std::string cookie_store_bytes(const std::filesystem::path& data_dir) {
  std::string bytes;
  for (const char* name : {"cookies.sqlite", "cookies.sqlite-journal", "cookies.sqlite-wal"}) {
    std::ifstream file(data_dir / name, std::ios::binary);
    bytes.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return bytes;
}

// The bridge cookies seen on an origin while an extraction runs.
struct CookieWatch {
  std::filesystem::path data_dir;  // the web views' persistent data
  std::atomic<bool> stop = false;
  std::mutex mutex;
  std::vector<std::string> seen;     // guarded by `mutex`; each "name=value" once
  std::vector<std::string> on_disk;  // guarded by `mutex`; of `seen`, those in the cookie file
};

inline runtime::Task<void> watch_bridge_cookies(std::shared_ptr<host::Window> window,
                                                std::string origin,
                                                std::shared_ptr<CookieWatch> watch) {
  while (!watch->stop) {
    auto read = bridge_cookies(window->web_view(), origin);
    auto now = co_await std::move(read);
    std::vector<std::string> listed = now ? std::move(*now) : std::vector<std::string>{};
    for (auto& cookie : listed) {
      {
        std::lock_guard lock(watch->mutex);
        if (std::find(watch->seen.begin(), watch->seen.end(), cookie) != watch->seen.end()) {
          continue;
        }
      }
      // Read at once: the store writes a cookie with a lifetime as soon as it takes it.
      auto read_store = [dir = watch->data_dir] { return cookie_store_bytes(dir); };
      auto reading = runtime::run_blocking(std::move(read_store));
      const auto bytes = co_await std::move(reading);
      const std::string value = cookie.substr(cookie.find('=') + 1);
      std::lock_guard lock(watch->mutex);
      if (!bytes || (!value.empty() && bytes->find(value) != std::string::npos)) {
        watch->on_disk.push_back(cookie);
      }
      watch->seen.push_back(std::move(cookie));
    }
    co_await runtime::sleep_for(kPollStep);
  }
}

inline runtime::Task<VisitOutcome> carry_out(host::App& app, Visit visit) {
  VisitOutcome outcome;
  auto window = app.window(app_context::main_window.label);
  if (!window) {
    outcome.problem = "there is no window \"main\"";
    co_return outcome;
  }
  host::WebView& web_view = window->web_view();

  const std::string url = visit.origin + visit.path;
  if (auto sent = web_view.navigate(url); !sent) {
    outcome.problem = "navigation not dispatched: " + sent.error().message;
    co_return outcome;
  }
  // Tasks are named before they are awaited: GCC 12 may destroy a temporary inside co_await twice.
  auto ready = wait_for_url(web_view, url + "#ready");
  outcome.problem = co_await std::move(ready);
  if (!outcome.problem.empty()) co_return outcome;

  if (visit.window == MainWindowState::Hidden) {
    if (auto hidden = window->hide(); !hidden) {
      outcome.problem = "hide not dispatched: " + hidden.error().message;
      co_return outcome;
    }
    auto hidden_wait = wait_until_hidden(*window);
    outcome.problem = co_await std::move(hidden_wait);
    if (!outcome.problem.empty()) co_return outcome;
  }

  if (visit.extraction == Extraction::None) {
    auto read = bridge_cookies(web_view, visit.origin);
    auto present = co_await std::move(read);
    if (!present) {
      outcome.problem = present.error();
      co_return outcome;
    }
    outcome.bridge_cookies_seen = std::move(*present);
    outcome.result = token::TokenResult(std::unexpected(token::TokenError::other("not asked")));
    co_return outcome;
  }

  auto watch = std::make_shared<CookieWatch>();
  watch->data_dir = app.paths().web_view_data_dir().value_or(std::filesystem::path());
  runtime::JoinHandle<void> watcher;
  if (visit.watch_bridge_cookies) {
    watcher = runtime::spawn([window, origin = visit.origin, watch] {
      return watch_bridge_cookies(window, origin, watch);
    });
  }

  // A provider of its own per visit, so that no visit answers from another one's cache.
  auto provider = program_token_provider(app);
  outcome.result = co_await provider->get_token();

  watch->stop = true;
  auto watch_end = watcher.join();
  co_await std::move(watch_end);
  {
    std::lock_guard lock(watch->mutex);
    outcome.bridge_cookies_seen = watch->seen;
    outcome.bridge_cookies_on_disk = watch->on_disk;
  }

  auto settle = bridge_cookies_after_clear(web_view, visit.origin);
  auto left = co_await std::move(settle);
  if (!left) {
    outcome.result.reset();
    outcome.problem = left.error();
    co_return outcome;
  }
  outcome.bridge_cookies_left = std::move(*left);
  co_return outcome;
}

inline runtime::Task<void> run_visits(host::App& app, std::vector<Visit> visits,
                                      std::shared_ptr<ScenarioState> state) {
  for (const Visit& visit : visits) {
    auto carried = carry_out(app, visit);
    VisitOutcome outcome = co_await std::move(carried);
    std::lock_guard lock(state->mutex);
    state->outcomes.push_back(std::move(outcome));
  }
  state->finished = true;
}

class TokenBridgeTest : public HostTest {
 protected:
  static std::string primary_origin() { return std::string(build_settings::web_origin); }
  static std::string domain_origin(std::string_view domain) {
    return "https://" + std::string(domain);
  }

  // Serves `pages` for `domain` for the rest of the test.
  void serve(std::string_view domain, const WebAppPages& pages) {
    auto server = test_support::standin::StandinServer::start(domain, pages.routes());
    ASSERT_TRUE(server.has_value()) << server.error().message;
    servers_.push_back(std::move(*server));
  }

  // Builds the program's context and window "main" (on a blank page of the primary domain), runs
  // the visits one after another from a runtime task and returns what each gave, in order.
  std::vector<VisitOutcome> run_scenario(std::vector<Visit> visits) {
    auto state = std::make_shared<ScenarioState>();
    auto context = app_context::create_context(app_context::embedded_asset_table());
    host::AppBuilder builder;
    builder.setup([state, visits](host::App& app) -> std::expected<void, host::SetupError> {
      host::WindowSettings settings = main_window_settings({});
      settings.url = host::WebViewUrl::external(primary_origin() + "/blank");
      auto window = app.create_window(std::move(settings));
      if (!window) return std::unexpected(host::SetupError{window.error().message});
      // Never on the main thread: the extraction waits for it.
      state->task =
          runtime::spawn([&app, visits, state] { return run_visits(app, visits, state); });
      return {};
    });
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), std::move(context));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    if (!app) return {};

    const int code = run_until(
        **app, [&] { return state->finished.load(); }, {}, std::chrono::seconds(60));
    EXPECT_EQ(code, 0);
    if (!state->finished) {
      // The loop is over, so the task's waits for the main thread never end: cancel them and let
      // the task go before the application does. One that will not stop keeps it for good.
      state->task.cancel();
      const auto limit = std::chrono::steady_clock::now() + kStepDeadline;
      while (!state->task.finished() && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(kPollStep);
      }
      if (!state->task.finished()) app->release();
    }
    std::lock_guard lock(state->mutex);
    return state->outcomes;
  }

 private:
  std::vector<std::unique_ptr<test_support::standin::StandinServer>> servers_;
};

}  // namespace pelmora_desktop::testing
