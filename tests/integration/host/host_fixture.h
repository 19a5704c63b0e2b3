#pragma once
// Fixtures of the GTK back end's integration tests: in-memory local pages with their script
// digests, a sandboxed home, and a loop runner that stops on a quit condition or fails at a
// deadline. Main thread (the test's thread) unless a comment says otherwise.

#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "config/asset_table.h"
#include "config/context.h"
#include "src/base/failure/failure.h"
#include "src/host/app.h"
#include "src/host/app_builder.h"
#include "src/host/gtk/backend_gtk.h"
#include "tests/support/digest.h"
#include "tests/support/files.h"
#include "tests/support/main_window.h"

namespace pelmora_desktop::testing {

// A URL fragment with its %XX escapes decoded: what a page wrote with encodeURIComponent.
inline std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// A page made of `body` markup followed by one inline script.
inline std::string page_with_script(std::string_view body, std::string_view script) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>t</title></head><body>" +
         std::string(body) + "<script>" + std::string(script) + "</script></body></html>";
}

// Local pages held in memory; each page's stored digests are given explicitly, so a test can
// store a wrong one.
class MapAssetSource final : public app_context::AssetSource {
 public:
  void add(std::string key, std::string content, std::vector<std::string> script_digests = {}) {
    pages_[key] = std::move(content);
    digests_[std::move(key)] = std::move(script_digests);
  }
  // A page whose stored digest matches its one inline script.
  void add_page(std::string key, std::string_view body, std::string_view script) {
    add(std::move(key), page_with_script(body, script), {sha256_source(script)});
  }

  void setup() override {}
  std::optional<std::string> get(std::string_view key) const override {
    auto it = pages_.find(std::string(key));
    if (it == pages_.end()) return std::nullopt;
    return it->second;
  }
  std::span<const app_context::StoredFile> iterate() const override { return {}; }
  std::vector<app_context::PolicyHash> policy_hashes(std::string_view page_key) const override {
    std::vector<app_context::PolicyHash> out;
    auto it = digests_.find(std::string(page_key));
    if (it == digests_.end()) return out;
    for (const auto& digest : it->second) {
      out.push_back({app_context::PolicyHashKind::Script, digest});
    }
    return out;
  }

 private:
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::vector<std::string>> digests_;
};

// Gives each test process a home of its own before GTK or WebKit read the environment, and makes
// a fatal error of the host (a failed setup hook) fail the test loudly.
class HostTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    base::set_failure_hook([](std::string_view message, std::source_location) {
      ADD_FAILURE() << "fatal: " << message;
      std::abort();
    });
    home_ = std::make_unique<TempFolder>("pelmora-host-test");
    ASSERT_FALSE(home().empty());
    use_as_home(home());
    ASSERT_GE(sodium_init(), 0);
  }
  static void TearDownTestSuite() { home_.reset(); }

  // The built-in configuration, package information and icon with `pages` as the local page
  // table; the permission authority, which the host does not read yet, stays empty.
  static app_context::ApplicationContext context_with(
      std::unique_ptr<app_context::AssetSource> pages) {
    app_context::ApplicationContext context{
        .configuration = app_context::build_app_configuration(),
        .package_info = app_context::build_package_info().value(),
        .app_icon = std::nullopt,
        .default_window_icon =
            app_context::Image{
                .pixels = app_context::default_window_icon_pixels(), .width = 32, .height = 32},
        .tray_icon = std::nullopt,
        .permission_authority = {},
        .assets = std::move(pages),
        .global_api_scripts = std::nullopt,
    };
    return context;
  }

  // The application, with `pages` as its local page table.
  std::unique_ptr<host::App> make_app(std::unique_ptr<app_context::AssetSource> pages,
                                      host::SetupHook setup) {
    auto context = context_with(std::move(pages));
    host::AppBuilder builder;
    builder.setup(std::move(setup));
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), std::move(context));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  // Runs the loop until `done()` holds (checked on the main thread) and returns the exit code; a
  // loop still running at the deadline fails the test and is ended. The loop may be run again:
  // checks still queued from an earlier run do nothing, and each run asks for one exit only.
  int run_until(host::App& app, std::function<bool()> done, host::RunEventHandler events = {},
                std::chrono::seconds deadline = std::chrono::seconds(60)) {
    struct Run {
      std::function<bool()> done;
      std::chrono::steady_clock::time_point end;
      bool open = true;  // main thread
    };
    auto run =
        std::make_shared<Run>(Run{std::move(done), std::chrono::steady_clock::now() + deadline});
    std::atomic<bool> stop = false;
    std::thread ticker([&] {
      while (!stop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        app.post_to_main([&app, run] {
          if (!run->open) return;
          if (run->done && run->done()) {
            run->open = false;
            app.exit(0);
          } else if (std::chrono::steady_clock::now() > run->end) {
            run->open = false;
            ADD_FAILURE() << "the quit condition did not hold before the deadline";
            app.exit(99);
          }
        });
      }
    });
    int code = host::gtk::run_loop(app, std::move(events));
    stop = true;
    ticker.join();
    run->open = false;
    return code;
  }

  static std::filesystem::path home() { return home_ ? home_->path() : std::filesystem::path(); }

 private:
  static inline std::unique_ptr<TempFolder> home_;
};

}  // namespace pelmora_desktop::testing
