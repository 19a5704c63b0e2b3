// A GTK window on plain-http test pages: the committed URL, the cookie store, downloads.
#include <gtest/gtest.h>
#include <httplib.h>

#include <condition_variable>
#include <mutex>

#include "src/base/runtime/runtime.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/page_server.h"

namespace pelmora_desktop::testing {
namespace {

using namespace std::chrono_literals;

// The test pages: a cookie setter, a page held until released, and two downloads.
class NetworkPages {
 public:
  // `server_` is the last member, so the mutex, the condition and the flags exist before a request
  // can reach a route that uses them.
  NetworkPages() : server_([this](httplib::Server& server) { add_routes(server); }) {}
  // A test that stops early may leave "/held" waiting. Releasing it first lets the server stop
  // without sitting out the rest of that wait.
  ~NetworkPages() { release_held(); }

  std::string url(std::string_view path) const { return server_.url(path); }
  bool held_arrived() {
    std::scoped_lock lock(mutex_);
    return held_arrived_;
  }
  void release_held() {
    {
      // The flag changes under the lock, so a handler between testing it and going to sleep cannot
      // miss the wake-up.
      std::scoped_lock lock(mutex_);
      held_released_ = true;
    }
    released_.notify_all();
  }

 private:
  void add_routes(httplib::Server& server) {
    server.Get("/cookie", [](const httplib::Request&, httplib::Response& res) {
      // One cookie comes from the server and is hidden from scripts, the other from the page's
      // script. The fragment is set last, so "#ready" in the URL means both have been set.
      res.set_header("Set-Cookie", "srv=1; Path=/; HttpOnly");
      res.set_content(
          "<!doctype html><script>document.cookie = 'js=2; path=/';"
          "location.hash = 'ready';</script>",
          "text/html");
    });
    server.Get("/held", [this](const httplib::Request&, httplib::Response& res) {
      // The wait gives up the lock while it sleeps, so `held_arrived` and `release_held` can take
      // it meanwhile. If the release came first, the wait returns at once; after 60 seconds the
      // page is sent anyway.
      std::unique_lock lock(mutex_);
      held_arrived_ = true;
      released_.wait_for(lock, 60s, [this] { return held_released_; });
      res.set_content("<!doctype html><p>held</p>", "text/html");
    });
    serve_download(server, "/report.bin", std::string(64 * 1024, 'r'));
    // Promises a megabyte, sends a little and drops the connection.
    server.Get("/cut.bin", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Disposition", "attachment; filename=\"cut.bin\"");
      // The length announced is 1048576 bytes, but the provider writes 4096 and returns false,
      // which makes the server give up the response. The client is left short of what it was
      // promised.
      res.set_content_provider(1024 * 1024, "application/octet-stream",
                               [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                 sink.write(std::string(4096, 'c').data(), 4096);
                                 return false;
                               });
    });
  }

  // Declared before the server, which stops (and ends a held request) before they go.
  std::mutex mutex_;
  std::condition_variable released_;
  // Both flags are guarded by `mutex_` and never go back to false, so a fixture can hold a request
  // only once.
  bool held_arrived_ = false;
  bool held_released_ = false;
  PageServer server_;
};

class NetworkTest : public HostTest {
 protected:
  std::unique_ptr<MapAssetSource> start_pages() {
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "<p>start</p>", "");
    pages->add_page("/after.html", "<p>after</p>", "");
    return pages;
  }

  // Builds window "main" on the local start page; `download_handler` may be empty.
  std::unique_ptr<host::App> app_with_main(std::shared_ptr<host::Window>& main,
                                           host::DownloadHandler download_handler = {}) {
    // `main` is filled in when the window opens and is held by reference, so callers declare it
    // before the app.
    auto settings = main_on_start_page();
    settings.download_handler = std::move(download_handler);
    return make_app(start_pages(), opening_window(main, std::move(settings)));
  }

  NetworkPages server_;
};

// While the next page's response is still outstanding the URL is the old document's.
TEST_F(NetworkTest, UrlIsTheCommittedDocuments) {
  std::shared_ptr<host::Window> main;
  auto app = app_with_main(main);
  ASSERT_NE(app, nullptr);
  const std::string start = "pelmora-app://localhost/index.html";
  // The predicate runs again and again, so the step records what has been done and keeps each
  // action from being repeated.
  enum class Step { Loading, Navigating, Held, Done } step = Step::Loading;
  std::string url_while_held;
  run_until(*app, [&] {
    auto url = main->web_view().url().value_or("");
    switch (step) {
      case Step::Loading:
        if (url == start) {
          EXPECT_TRUE(main->web_view().navigate(server_.url("/held")).has_value());
          step = Step::Navigating;
        }
        return false;
      case Step::Navigating:
        // The request has reached the server and no answer has left it, so the navigation is
        // certainly under way but not committed. The URL is noted before the release.
        if (server_.held_arrived()) {
          url_while_held = url;
          server_.release_held();
          step = Step::Held;
        }
        return false;
      case Step::Held:
        if (url == server_.url("/held")) step = Step::Done;
        return step == Step::Done;
      case Step::Done:
        return true;
    }
    return false;
  });
  EXPECT_EQ(step, Step::Done);
  EXPECT_EQ(url_while_held, start);
}

TEST_F(NetworkTest, CookiesOfAUrlReachAnAwaitingTask) {
  std::shared_ptr<host::Window> main;
  auto app = app_with_main(main);
  ASSERT_NE(app, nullptr);
  using Answer = std::expected<std::vector<host::Cookie>, host::HostError>;
  // Empty until the cookie page is ready, which also keeps the task from being spawned twice.
  std::optional<runtime::JoinHandle<Answer>> task;
  bool navigated = false;
  run_until(*app, [&] {
    auto url = main->web_view().url().value_or("");
    // The flag is set only if the navigation was accepted; otherwise the next call tries again.
    if (!navigated && url.starts_with("pelmora-app:")) {
      navigated = main->web_view().navigate(server_.url("/cookie")).has_value();
    }
    if (!task && url == server_.url("/cookie#ready")) {
      // `main` is captured by reference, which holds because the test waits for the task before it
      // returns.
      task = runtime::spawn(
          [&main, url = server_.url("/")] { return main->web_view().cookies_for_url(url); });
    }
    // Asks without blocking, so the main loop goes on turning while the task awaits its answer.
    return task && task->finished();
  });
  ASSERT_TRUE(task.has_value());
  auto answer = task->wait();
  // The outer layer tells whether the task itself ended well, the inner one whether the cookies
  // could be read.
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->has_value()) << answer->error().message;
  // Keyed by name, so the checks do not depend on the order in which the cookies come back.
  std::map<std::string, host::Cookie> by_name;
  for (const auto& cookie : **answer) by_name[cookie.name] = cookie;
  ASSERT_EQ(by_name.size(), 2u);
  EXPECT_EQ(by_name["srv"].value, "1");
  EXPECT_TRUE(by_name["srv"].http_only);
  EXPECT_EQ(by_name["js"].value, "2");
  EXPECT_FALSE(by_name["js"].http_only);
  // The script named no domain, so the cookie belongs to the host that served the page.
  EXPECT_EQ(by_name["js"].domain, "127.0.0.2");
  EXPECT_EQ(by_name["js"].path, "/");
}

// One "requested" once the file exists and exactly one "finished" per download, both keyed by
// the URL the download started with; a cut transfer finishes once, unsuccessfully.
TEST_F(NetworkTest, DownloadsReportRequestedAndOneFinished) {
  struct Case {
    const char* path;
    bool success;
  };
  for (auto c : {Case{"/report.bin", true}, Case{"/cut.bin", false}}) {
    SCOPED_TRACE(c.path);
    // These are declared before the app because the download handler writes to them by reference.
    std::vector<host::DownloadRequested> requested;
    std::vector<host::DownloadFinished> finished;
    bool destination_existed = false;
    std::shared_ptr<host::Window> main;
    auto app = app_with_main(main, [&](host::WebView& web_view, const host::DownloadEvent& event) {
      if (auto* r = std::get_if<host::DownloadRequested>(&event)) {
        // Checked inside the handler, at the moment of the event: once the download is over, the
        // file would exist in any case.
        destination_existed = std::filesystem::exists(r->destination);
        requested.push_back(*r);
      } else {
        finished.push_back(std::get<host::DownloadFinished>(event));
        // A later page load flushes out any stray second event before the counts are read.
        EXPECT_TRUE(web_view.navigate("pelmora-app://localhost/after.html").has_value());
      }
      return true;
    });
    ASSERT_NE(app, nullptr);
    bool started = false;
    run_until(*app, [&] {
      auto url = main->web_view().url().value_or("");
      if (!started && url == "pelmora-app://localhost/index.html") {
        started = main->web_view().navigate(server_.url(c.path)).has_value();
      }
      // Only the "finished" branch leads to this page, so the loop cannot end before a download
      // has finished.
      return url == "pelmora-app://localhost/after.html";
    });
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].url, server_.url(c.path));
    EXPECT_EQ(finished[0].success, c.success);
    if (c.success) {
      ASSERT_EQ(requested.size(), 1u);
      EXPECT_TRUE(destination_existed);
      EXPECT_EQ(requested[0].url, server_.url(c.path));
      // Only the start of the name is compared, so a name made unique with a suffix would pass as
      // well.
      EXPECT_EQ(requested[0].destination.filename().string().substr(0, 6), "report");
      ASSERT_TRUE(finished[0].path.has_value());
      EXPECT_EQ(*finished[0].path, requested[0].destination);
      // The size on disk is that of the whole body, 65536 bytes.
      EXPECT_EQ(std::filesystem::file_size(*finished[0].path), 64u * 1024);
    } else {
      // Zero is accepted as well as one: the connection may drop before the download gets as far
      // as a destination.
      EXPECT_LE(requested.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace pelmora_desktop::testing
