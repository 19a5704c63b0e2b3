// Telemetry of whole runs against the collector's stand-in: the program itself, started and killed
// as a user's machine would, and the program's setup hook and run-event handler in a real GTK
// application of this process where a test must ask the host to exit or a page must misbehave.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pelmora/build_settings.h>
#include "src/native_drive.h"
#include "src/startup.h"
#include "tests/integration/host/host_fixture.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/standin/collector.h"
#include "tests/support/wait.h"

extern char** environ;

namespace pelmora_desktop::testing {
namespace {

using nlohmann::json;
using ::pelmora_desktop::test_support::standin::CollectorStandin;

constexpr std::string_view identifier = "ltd.trivane.pelmoraApp";

// The per-user folders of one simulated user, as the XDG variables name them.
struct UserFolders {
  explicit UserFolders(const std::filesystem::path& root) : root(root) {}
  std::filesystem::path marker() const {
    return root / "data" / identifier / "faro_session_running";
  }
  std::filesystem::path log() const { return root / "state" / identifier / "logs" / "Pelmora.log"; }
  std::vector<std::pair<std::string, std::string>> variables() const {
    return {{"HOME", root / "home"},
            {"XDG_DATA_HOME", root / "data"},
            {"XDG_STATE_HOME", root / "state"},
            {"XDG_CACHE_HOME", root / "cache"},
            {"XDG_CONFIG_HOME", root / "config"}};
  }
  std::filesystem::path root;
};

// The program in a child process with the user's folders; killed at the end if still running.
class ProgramRun {
 public:
  explicit ProgramRun(const UserFolders& user) {
    std::vector<std::string> environment;
    const auto variables = user.variables();
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string_view text = *entry;
      const bool replaced = std::ranges::any_of(
          variables, [&](const auto& variable) { return text.starts_with(variable.first + "="); });
      if (!replaced) environment.emplace_back(text);
    }
    for (const auto& [name, value] : variables) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);

    const std::string output = (user.root / "program.out").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    std::string program = PELMORA_PROGRAM_PATH;
    char* argv[] = {program.data(), nullptr};
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) {
      ADD_FAILURE() << "the program could not be started";
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ProgramRun() { kill_hard(); }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  // As the task manager or a power loss would end it: no exit event, no clean-up.
  void kill_hard() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

std::string marker_id(const UserFolders& user) {
  std::string id;
  wait_until([&] {
    id = read_file(user.marker());
    return id.size() == 36;
  });
  return id;
}

class ProgramTelemetryTest : public HostTest {
 protected:
  static void SetUpTestSuite() {
    HostTest::SetUpTestSuite();
    // As start-up does, once per process.
    install_telemetry(
        {std::string(build_settings::collector_url), std::string(build_settings::collector_key)});
  }
  void SetUp() override {
    auto started = CollectorStandin::start(std::string(build_settings::collector_key));
    ASSERT_TRUE(started.has_value()) << started.error().message;
    collector = std::move(*started);
    // This process's application uses the same folders as the program started beside it.
    for (const auto& [name, value] : user.variables()) setenv(name.c_str(), value.c_str(), 1);
  }
  void TearDown() override {
    if (collector) collector->stop();
  }

  // The program's own setup hook, command handler and configuration, with `pages` as the local
  // page table when given.
  std::unique_ptr<host::App> make_program_app(std::unique_ptr<MapAssetSource> pages = nullptr) {
    auto context = app_context::create_context(app_context::embedded_asset_table());
    if (pages) context.assets = std::move(pages);
    host::AppBuilder builder;
    builder.setup(&setup_app).command_handler(&invoke_handler);
    host::gtk::BackendGtk backend;
    auto app = backend.build(std::move(builder), std::move(context));
    EXPECT_TRUE(app.has_value()) << (app ? "" : app.error().message);
    return app ? std::move(*app) : nullptr;
  }

  std::vector<json> payloads() const {
    std::vector<json> out;
    for (const auto& request : collector->requests()) {
      out.push_back(json::parse(request.body, nullptr, false));
    }
    return out;
  }

  std::unique_ptr<CollectorStandin> collector;
  TempFolder root{"pelmora-program-telemetry"};
  UserFolders user{root.path()};
};

TEST_F(ProgramTelemetryTest, AKilledRunIsReportedWithItsIdAtTheNextStart) {
  ProgramRun first(user);
  const std::string first_id = marker_id(user);
  first.kill_hard();

  ProgramRun second(user);
  ASSERT_TRUE(collector->wait_for_requests(1));
  wait_until([&] { return read_file(user.marker()) != first_id; });
  const std::string second_id = marker_id(user);
  second.kill_hard();

  const auto sent = payloads();
  ASSERT_EQ(sent.size(), 1u);
  const json& event = sent[0]["events"][0];
  EXPECT_EQ(event["name"], "app_unclean_exit");
  EXPECT_EQ(event["attributes"]["previous_session_id"], first_id);
  EXPECT_EQ(sent[0]["meta"]["session"]["id"], second_id);
  EXPECT_NE(second_id, first_id);
  EXPECT_EQ(read_file(user.log()).find(build_settings::collector_key), std::string::npos);
}

TEST_F(ProgramTelemetryTest, AnExitRequestRemovesTheMarkerAndTheNextStartReportsNothing) {
  auto app = make_program_app();
  ASSERT_NE(app, nullptr);
  bool marker_seen = false;
  // The quit condition holds once the setup hook has written the marker; the ticker then asks
  // the host to exit with code 0, and the final exit event reaches the program's handler.
  const int code = run_until(
      *app,
      [&] {
        marker_seen = std::filesystem::exists(user.marker());
        return marker_seen;
      },
      &on_run_event);
  EXPECT_EQ(code, 0);
  EXPECT_TRUE(marker_seen);
  EXPECT_FALSE(std::filesystem::exists(user.marker()));

  ProgramRun next(user);
  std::string log;
  ASSERT_TRUE(wait_until([&] {
    log = read_file(user.log());
    return log.find("telemetry: enabled app=pelmora-app env=prd platform=windows session=") !=
           std::string::npos;
  }));
  next.kill_hard();
  EXPECT_EQ(log.find("unclean exit marker present"), std::string::npos) << log;
  EXPECT_TRUE(collector->requests().empty());
}

TEST_F(ProgramTelemetryTest, AnErrorThrownOnTheStartPageArrivesAsAShellError) {
  auto pages = std::make_unique<MapAssetSource>();
  // The page shows the message WebKit gave its own error event, to compare with the report.
  pages->add_page("/index.html", "",
                  "window.addEventListener('error', function (e) {"
                  "  location.hash = encodeURIComponent(e.message); });"
                  "function deep() { throw new Error('boom'); } deep();");
  auto app = make_program_app(std::move(pages));
  ASSERT_NE(app, nullptr);
  std::string message;
  run_until(*app, [&] {
    auto main = app->window("main");
    const std::string url = main ? main->web_view().url().value_or("") : "";
    const auto hash = url.find('#');
    if (hash == std::string::npos || collector->requests().empty()) return false;
    message = percent_decoded(url.substr(hash + 1));
    return true;
  });

  const auto sent = payloads();
  ASSERT_EQ(sent.size(), 1u);
  const json& exception = sent[0]["exceptions"][0];
  EXPECT_EQ(exception["type"], "ShellError");
  EXPECT_THAT(message, ::testing::HasSubstr("boom"));
  EXPECT_EQ(exception["value"], message + " (page=/index.html)");
  EXPECT_THAT(exception["stacktrace"]["frames"][0]["function"].get<std::string>(),
              ::testing::HasSubstr("deep"));
  EXPECT_EQ(sent[0]["meta"]["session"]["id"], read_file(user.marker()));
}

// Every call is answered; eight reports go out and the rest are dropped with one line.
TEST_F(ProgramTelemetryTest, APageReportingTwentyErrorsToAStalledCollectorSendsEight) {
  collector->stall();
  LogCapture logs({"pelmora_desktop::telemetry"});
  auto pages = std::make_unique<MapAssetSource>();
  pages->add_page("/index.html", "",
                  "var api = window.host_api_global; var calls = [];"
                  "for (var i = 0; i < 20; i++) {"
                  "  calls.push(api.core.invoke('report_shell_error', {message: 'error ' + i,"
                  "                                                    page: '/index.html'}));"
                  "}"
                  "Promise.all(calls).then(function () { location.hash = 'answered'; });");
  auto app = make_program_app(std::move(pages));
  ASSERT_NE(app, nullptr);
  const std::string drop_line =
      "telemetry: too many page error reports; dropping further ones for up to 10 s";
  const auto drops = [&] {
    return std::ranges::count_if(logs.records(),
                                 [&](const LogRecord& r) { return r.message == drop_line; });
  };
  run_until(*app, [&] {
    auto main = app->window("main");
    const bool answered = main && main->web_view().url().value_or("").ends_with("#answered");
    return answered && collector->requests().size() >= 8 && drops() >= 1;
  });
  EXPECT_EQ(collector->requests().size(), 8u);
  EXPECT_EQ(drops(), 1);
  // The held sends end once released; the capture must outlive their lines.
  collector->release();
  wait_until([&] {
    return std::ranges::count_if(logs.records(), [](const LogRecord& r) {
             return r.message.starts_with("telemetry: failed to send payload: ");
           }) == 8;
  });
}

}  // namespace
}  // namespace pelmora_desktop::testing
