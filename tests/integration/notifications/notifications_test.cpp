// What reaches the session's notification server from the program's own setup hook: finished
// downloads of window "main", the notifications of one upload run, and those queued as the program
// ends.
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "src/notifications.h"
#include "src/startup.h"
#include "src/upload/client.h"
#include "src/upload/coordinator.h"
#include "src/upload/s3.h"
#include "src/upload_runs.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/log_capture.h"
#include "tests/support/notification_daemon/notification_daemon.h"
#include "tests/support/page_server.h"
#include "tests/support/upload_service/upload_service.h"

namespace pelmora_desktop::testing {
namespace {

using test_support::NotificationDaemon;

struct Shown {
  std::string summary;
  std::string body;
  bool operator==(const Shown&) const = default;
  friend void PrintTo(const Shown& shown, std::ostream* out) {
    *out << "{\"" << shown.summary << "\", \"" << shown.body << "\"}";
  }
};

std::vector<Shown> shown(const NotificationDaemon& daemon) {
  std::vector<Shown> out;
  for (const auto& n : daemon.received()) out.push_back({n.summary, n.body});
  return out;
}

class NotificationsTest : public HostTest {
 protected:
  void SetUp() override {
    daemon_ = NotificationDaemon::start();
    ASSERT_NE(daemon_, nullptr) << "no session bus, or another owner kept the notification name";
  }

  // The application as the program assembles it: notifications first, then the real setup hook.
  std::unique_ptr<host::App> make_program() {
    auto pages = std::make_unique<MapAssetSource>();
    pages->add_page("/index.html", "<p>start</p>", "");
    host::AppBuilder builder;
    builder.notifications().setup(&setup_app);
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), context_with(std::move(pages)));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  // Window "main" is closed on a desktop without a tray while an upload run is going on: the run
  // queues its outcomes, then its end asks the host to exit. Runs the loop to that end.
  void end_with_an_upload_run(host::App& app) {
    bool ended = false;
    const int code = run_until(app, [&] {
      if (ended || !app.window("main")) return false;
      ended = true;
      auto upload = upload_runs(app).begin();
      EXPECT_EQ(upload_runs(app).exit_when_idle(), UploadRuns::Exit::AfterRuns);
      DesktopUploadNotifier notifier(app);
      notifier.upload_progress(1);
      notifier.upload_completed("a.txt", "https://pelmora.test/s/1");
      return false;  // `upload` ends here, and with it the program
    });
    EXPECT_EQ(code, 0);
  }

  std::unique_ptr<NotificationDaemon> daemon_;
};

// Promises a megabyte, sends a quarter of it and closes the connection.
std::string cut_download_reply() {
  return "HTTP/1.1 200 OK\r\n"
         "Content-Type: application/octet-stream\r\n"
         "Content-Disposition: attachment; filename=\"cut.bin\"\r\n"
         "Content-Length: 1048576\r\n"
         "\r\n" +
         std::string(256 * 1024, 'c');
}

TEST_F(NotificationsTest, FinishedDownloadsOfWindowMainAreNamedByTheirFiles) {
  PageServer pages([](httplib::Server& server) {
    serve_download(server, "/report.bin", std::string(64 * 1024, 'r'));
  });
  auto cutting = test_support::RawServer::start(
      "127.0.0.3",
      {.reply = cut_download_reply(), .ending = test_support::RawServer::Ending::Close});
  ASSERT_NE(cutting, nullptr);
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  enum class Step { Start, Complete, Cut, Done } step = Step::Start;
  run_until(*app, [&] {
    auto main = app->window("main");
    if (!main) return false;
    switch (step) {
      case Step::Start:
        if (main->web_view().url().value_or("") == "pelmora-app://localhost/index.html" &&
            main->web_view().navigate(pages.url("/report.bin"))) {
          step = Step::Complete;
        }
        return false;
      case Step::Complete:
        if (daemon_->received().size() >= 1 &&
            main->web_view().navigate(cutting->base_url() + "/cut.bin")) {
          step = Step::Cut;
        }
        return false;
      case Step::Cut:
        if (daemon_->received().size() >= 2) step = Step::Done;
        return step == Step::Done;
      case Step::Done:
        return true;
    }
    return false;
  });
  EXPECT_EQ(shown(*daemon_), (std::vector<Shown>{
                                 {"ダウンロード完了", "report.bin のダウンロードが完了しました"},
                                 {"ダウンロード失敗", "cut.bin のダウンロードに失敗しました"},
                             }));
  for (const auto& n : daemon_->received()) EXPECT_EQ(n.app_name, app->app_identifier());
}

// A file name with tags and an ampersand reaches the user as written: escaped for a server that
// reads the body as markup (which would show italics and drop the tags), untouched for one that
// shows plain text (which would show the escapes). The title is plain text on every server. The
// server is asked each time: it may have changed since the last notification.
TEST_F(NotificationsTest, BodiesAreShownAsWrittenWhateverTheServerReads) {
  const std::string body = "<i>draft</i> & v2.pdf のアップロードが完了しました";
  const NotificationDaemon::Body servers[] = {NotificationDaemon::Body::Markup,
                                              NotificationDaemon::Body::Plain};
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  std::size_t sent = 0;
  run_until(*app, [&] {
    if (daemon_->received().size() < sent) return false;
    if (sent == std::size(servers)) return true;
    daemon_->set_body(servers[sent++]);
    app->notifications().show({"<b>アップロード完了</b>", body});
    return false;
  });
  EXPECT_EQ(shown(*daemon_),
            (std::vector<Shown>{
                {"<b>アップロード完了</b>",
                 "&lt;i&gt;draft&lt;/i&gt; &amp; v2.pdf のアップロードが完了しました"},
                {"<b>アップロード完了</b>", body},
            }));
}

std::string presigned_json(std::string_view external_id, std::string_view presigned_url) {
  return "{\"external_id\":\"" + std::string(external_id) +
         "\",\"file_name\":\"service.txt\",\"share_url\":\"https://pelmora.test/s/" +
         std::string(external_id) + "\",\"direct_url\":\"https://pelmora.test/d/1\"," +
         "\"presigned_url\":\"" + std::string(presigned_url) + "\"}";
}

TEST_F(NotificationsTest, OneUploadRunShowsProgressThenOneOutcomePerItem) {
  auto service = test_support::UploadServiceStandIn::start("127.0.0.4");
  ASSERT_NE(service, nullptr);
  service->set_replies(
      "POST", "/upload/v1/presigned",
      {test_support::reply(200, presigned_json("ext-1", service->base_url() + "/o/1")),
       test_support::reply(200, presigned_json("ext-2", service->base_url() + "/o/2"))});
  service->answer("PUT", "/o/1", test_support::reply(200));
  service->answer("PUT", "/o/2", test_support::reply(403));
  service->answer("PUT", "/file?update_type=uploaded", test_support::reply(200));
  upload::testing::ScratchDir files;
  const std::vector<std::filesystem::path> paths = {files.write("a.txt", "first"),
                                                    files.write("b.txt", "second")};

  auto app = make_program();
  ASSERT_NE(app, nullptr);
  auto api = upload::UploadApiClient::create(service->base_url());
  auto storage = upload::PresignedS3Uploader::create();
  ASSERT_TRUE(api && storage);

  std::optional<runtime::JoinHandle<std::vector<upload::UploadFileResult>>> run;
  run_until(*app, [&] {
    if (!run) {
      // The setup hook has run once the loop turns: take the program's own notifier from what it
      // registered. The token and both peers are stand-ins.
      auto program_services = app->state().get<upload::UploadServices>();
      if (!program_services) return false;
      upload::UploadServices services{std::make_shared<upload::testing::FakeTokenProvider>(), *api,
                                      *storage, program_services->notifier};
      run = runtime::spawn([paths, services] {
        return upload::run_upload_coordinator(paths, upload::UploadSettings{}, services);
      });
    }
    return run->finished() && daemon_->received().size() >= 3;
  });
  ASSERT_TRUE(run.has_value());
  auto results = run->wait();
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  ASSERT_TRUE((*results)[1].error.has_value());
  const std::string failure = upload::upload_error_message(*(*results)[1].error);
  EXPECT_TRUE(failure.starts_with("s3 upload failed with status 403")) << failure;
  EXPECT_EQ(shown(*daemon_), (std::vector<Shown>{
                                 {"アップロード中", "2 件のファイルをアップロードしています..."},
                                 {"アップロード完了", "a.txt のアップロードが完了しました"},
                                 {"アップロード失敗", "b.txt: " + failure},
                             }));
}

// The process ends right after the loop: what is still queued for a server that takes its time
// over each call has reached it by then.
TEST_F(NotificationsTest, NotificationsQueuedAsTheProgramEndsReachASlowServer) {
  daemon_->set_pause(std::chrono::milliseconds(150));
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  end_with_an_upload_run(*app);
  host::gtk::finish_notifications(*app);
  EXPECT_EQ(shown(*daemon_), (std::vector<Shown>{
                                 {"アップロード中", "1 件のファイルをアップロードしています..."},
                                 {"アップロード完了", "a.txt のアップロードが完了しました"},
                             }));
}

// A server that does not answer holds the end of the process for 2 s at most: the notification
// being sent then goes on its way, the ones still queued are dropped, and the log says how many.
TEST_F(NotificationsTest, NotificationsAHangingServerDoesNotTakeAreDroppedWithALogLine) {
  LogCapture logs({"pelmora_desktop::notification"});
  daemon_->set_pause(std::nullopt);
  auto app = make_program();
  ASSERT_NE(app, nullptr);
  end_with_an_upload_run(*app);
  host::gtk::finish_notifications(*app);
  EXPECT_EQ(logs.records(),
            (std::vector<LogRecord>{
                {"pelmora_desktop::notification", spdlog::level::warn,
                 "1 queued notification(s) dropped at exit: the notification server took longer "
                 "than 2 s; one more was still being sent"},
            }));
  // Answered at last, the server gets the one being sent, and never the dropped one.
  daemon_->set_pause(std::chrono::milliseconds(0));
  app.reset();
  EXPECT_EQ(shown(*daemon_), (std::vector<Shown>{
                                 {"アップロード中", "1 件のファイルをアップロードしています..."},
                             }));
}

}  // namespace
}  // namespace pelmora_desktop::testing
