// The program's update check and installation against the update service's stand-in over https,
// on the fake host with this build's updater facility installing over a scratch executable: the
// dialogs the user sees and the log lines, from the manifest to the installed file.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "src/host/updater/http_update_transport.h"
#include "src/host/updater/updater_facility.h"
#include "src/updater.h"
#include "tests/support/fake_app.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"
#include "tests/support/update_service/package_signing.h"
#include "tests/support/update_service/update_service.h"
#include "tests/support/wait.h"

namespace pelmora_desktop::testing {
namespace {

namespace fs = std::filesystem;
using test_support::UpdateService;
using ::testing::Contains;
using ::testing::Each;
using ::testing::EndsWith;
using ::testing::Field;
using ::testing::StartsWith;

// Drives `check_for_updates` through to a dialog, a refused package or a replaced executable.
// SetUp builds one package and joins the updater facility and its https transport to the fake app;
// each test then sets a manifest, and a package if it installs, before it runs the check. Waiting
// for the check only gets as far as the offer, so `install_confirmed` answers that dialog and
// polls the log and the app for the end. Results are read from the captured log, the fake dialogs
// and the executable's bytes.
constexpr const char* target = "pelmora_desktop::updater";
const std::string old_binary = "old version\n";

class ProgramUpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto servers = service_.start_servers();
    ASSERT_TRUE(servers.has_value()) << servers.error();
    servers_ = std::move(*servers);

    ASSERT_FALSE(folder_.path().empty());
    executable_ = folder_.path() / "pelmora";
    package_file_ = folder_.path() / "package";
    std::ofstream(executable_) << old_binary;
    fs::permissions(executable_, fs::perms(0755));
    // The body is 64 bytes short of 20000 because `elf_executable` adds 64, which gives the 20000
    // bytes the progress lines are checked for. The pattern repeats every 251 bytes, so two
    // neighbouring blocks of a power-of-two size differ, and a lost or swapped block would change
    // the file.
    std::string body;
    for (int i = 0; i < 20000 - 64; ++i) body.push_back(static_cast<char>(i % 251));
    package_ = test_support::elf_executable(body);
    std::ofstream(package_file_, std::ios::binary) << package_;

    auto settings = host::read_updater_settings(
        app_context::facility_entry(app_context::build_app_configuration(), "updater"));
    ASSERT_TRUE(settings.has_value()) << settings.error();
    // The transport is made in a callback that reads `limits_` when it is called, not here, so a
    // limit lowered later in a test body still counts. The callback holds a plain `this` and must
    // not run once the fixture is gone.
    facility_ = std::make_shared<host::UpdaterFacility>(
        std::move(*settings), app_context::build_package_info()->version, executable_, [this] {
          auto transport = host::HttpUpdateTransport::create(limits_);
          if (!transport) {
            // Both returns spell out the same type because the lambda's return type is deduced
            // from them and they have to agree.
            return std::expected<std::shared_ptr<host::UpdateTransport>, std::string>(
                std::unexpected(transport.error()));
          }
          return std::expected<std::shared_ptr<host::UpdateTransport>, std::string>(*transport);
        });
    app_.set_updater_source([facility = facility_] { return facility->create(); });
  }
  // Signs the whole package file written by SetUp, whatever bytes the test goes on to serve.
  std::string signature(const test_support::SigningKey& key) {
    return test_support::sign(key, package_file_, "2.1.4");
  }
  test_support::SigningKey build_key() const {
    return test_support::build_signing_key(PELMORA_UPDATE_KEY_DIR);
  }

  // Offers `package` with `signature`, runs a check, confirms the offer and waits for the
  // installation's end: its last line, then the restart or the error dialog.
  void install_confirmed(const std::string& signature, test_support::PackageAnswer package) {
    service_.set_package("pelmora-2.1.4", std::move(package));
    service_.set_manifest(
        test_support::offer("2.1.4", UpdateService::package_url("pelmora-2.1.4"), signature));
    // Counted before the check, because a test may call this more than once. From 0, the offer
    // makes it 1 and an error dialog 2, which is the `shown + 2` awaited below.
    const std::size_t shown = app_.fake_dialogs().message_requests().size();
    check_for_updates(app_).wait();
    // A failed assertion here leaves only this helper; the calling test carries on with its own
    // checks.
    ASSERT_TRUE(app_.fake_dialogs().answer_message(true));
    wait_until([&] {
      auto records = log_.records();
      return !records.empty() && (records.back().message == "Update installed, restarting app" ||
                                  records.back().message.starts_with("Failed to install update"));
    });
    // The last log line can be seen before the restart or the error dialog has happened, so
    // callers could otherwise look too early.
    wait_until([&] {
      return app_.restart_requested() || app_.fake_dialogs().message_requests().size() == shown + 2;
    });
  }

  // The progress lines from the `from`th log line on, in order.
  std::vector<std::string> progress(std::size_t from = 0) const {
    // `from` counts log lines of every kind, not just progress lines, so a caller takes it from
    // the size of the whole log before its run.
    std::vector<std::string> lines;
    const auto records = log_.records();
    for (std::size_t i = from; i < records.size(); ++i) {
      if (records[i].message.starts_with("Downloaded ")) lines.push_back(records[i].message);
    }
    return lines;
  }

  // Declared first, so it captures before the other members exist and until they are all
  // destroyed.
  LogCapture log_{{target}};
  // What each check's transport gets; a test may lower them before its check.
  host::UpdateTimeLimits limits_ = host::update_time_limits();
  UpdateService service_;
  UpdateService::Servers servers_;
  TempFolder folder_{"pelmora-updater"};
  fs::path executable_;
  fs::path package_file_;
  std::string package_;
  std::shared_ptr<host::UpdaterFacility> facility_;
  // Declared last and so destroyed first, while the limits and servers that its updater uses still
  // exist.
  FakeApp app_;
};

TEST_F(ProgramUpdaterTest, NoUpdateShowsTheRunningVersion) {
  service_.set_manifest(test_support::no_update());
  check_for_updates(app_).wait();
  EXPECT_THAT(log_.records(),
              ::testing::ElementsAre(
                  LogRecord{target, spdlog::level::info, "No update available (current: 2.1.3)"}));
  ASSERT_EQ(app_.fake_dialogs().message_requests().size(), 1u);
  EXPECT_EQ(app_.fake_dialogs().message_requests()[0].message,
            "お使いのバージョン (2.1.3) は最新です。");
  // The list is compared whole: the manifest is the only thing asked for, and no package request
  // follows it.
  EXPECT_EQ(
      service_.requests(),
      std::vector<std::string>{"GET api.pelmora.test " + std::string(test_support::manifest_path)});
}

TEST_F(ProgramUpdaterTest, AConfirmedUpdateIsDownloadedVerifiedAndInstalled) {
  using Length = test_support::PackageAnswer::Length;
  for (Length length : {Length::Announced, Length::Unannounced}) {
    SCOPED_TRACE(length == Length::Announced ? "announced" : "unannounced");
    // The first pass leaves the new package here. Without the old content put back, the second
    // pass would find the expected bytes even if it had installed nothing.
    std::ofstream(executable_, std::ios::trunc) << old_binary;
    const std::size_t earlier_lines = log_.records().size();
    install_confirmed(signature(build_key()), {package_, length});
    EXPECT_EQ(test_support::read_whole_file(executable_), package_);
    EXPECT_TRUE(app_.restart_requested());
    const auto lines = progress(earlier_lines);
    ASSERT_GT(lines.size(), 1u) << "the package came in one piece";
    // A length the server does not announce shows as "None" on each line, though the last one
    // still counts all 20000 bytes.
    const std::string total = length == Length::Announced ? "Some(20000)" : "None";
    EXPECT_THAT(lines, Each(EndsWith(" of " + total)));
    EXPECT_EQ(lines.back(), "Downloaded 20000 of " + total);
    EXPECT_THAT(log_.records(),
                Contains(Field(&LogRecord::message, "Download complete, installing update")));
  }
  EXPECT_EQ(app_.fake_dialogs().message_requests().size(), 2u)
      << "one offer per check, nothing else";
}

TEST_F(ProgramUpdaterTest, ABadSignatureIsRefusedAndTheExecutableStays) {
  // The signature is made over the right file and version but with a key created here, so only the
  // key differs from an accepted update.
  const fs::path other_keys = folder_.path() / "keys";
  fs::create_directory(other_keys);
  install_confirmed(signature(test_support::make_signing_key(other_keys, "other")), {package_});
  EXPECT_EQ(test_support::read_whole_file(executable_), old_binary);
  EXPECT_FALSE(app_.restart_requested());
  const auto records = log_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_THAT(records.back().message, StartsWith("Failed to install update: "));
  // The download runs to its end before the refusal, so this line comes even though nothing is
  // installed.
  EXPECT_THAT(records,
              Contains(Field(&LogRecord::message, "Download complete, installing update")));
  const auto shown = app_.fake_dialogs().message_requests();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "更新エラー");
  // The dialog carries the same error text as the log line, behind a prefix of its own.
  EXPECT_EQ(shown[1].message,
            "更新のインストールに失敗しました: " +
                records.back().message.substr(std::string("Failed to install update: ").size()));
  // Nothing but the executable is left in its folder's listing of updates.
  for (const auto& entry : fs::directory_iterator(folder_.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".pelmora.update")) << entry.path();
  }
}

// A server that trickles holds neither a check nor an installation: past the request's limit
// (lowered here) each ends in its error dialog and log line like any other failure.
TEST_F(ProgramUpdaterTest, ATricklingManifestEndsTheCheckInTheErrorDialog) {
  limits_.manifest = std::chrono::milliseconds(500);
  auto manifest = test_support::offer("2.1.4", UpdateService::package_url("pelmora-2.1.4"), "s");
  manifest.trickle = std::chrono::milliseconds(100);
  service_.set_manifest(std::move(manifest));
  check_for_updates(app_).wait();
  const auto records = log_.records();
  // A single line and a single dialog mean that the check ended in the error and made no offer.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::err);
  const std::string line_start = "Failed to check for updates: ";
  ASSERT_THAT(records[0].message, StartsWith(line_start + "update manifest request failed: "));
  const auto shown = app_.fake_dialogs().message_requests();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].title, "更新エラー");
  EXPECT_EQ(shown[0].message,
            "更新の確認に失敗しました: " + records[0].message.substr(line_start.size()));
}

TEST_F(ProgramUpdaterTest, ATricklingPackageEndsTheInstallationInTheErrorDialog) {
  limits_.package_bytes_per_second = 1024;
  limits_.package_grace = std::chrono::milliseconds(500);
  // However the 100 bytes are spread, they average at most 200 bytes/s over the 500 ms of grace,
  // well under the 1024 asked for. The signature belongs to the full package, but the transfer
  // fails first, as the expected error shows.
  install_confirmed(signature(build_key()),
                    {.bytes = package_.substr(0, 100),
                     .length = test_support::PackageAnswer::Length::Announced,
                     .status = 200,
                     .trickle = std::chrono::milliseconds(100)});
  const std::string error =
      "update package request failed: the transfer averaged less than 1024 bytes/s";
  const auto records = log_.records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().message, "Failed to install update: " + error);
  const auto shown = app_.fake_dialogs().message_requests();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[1].title, "更新エラー");
  EXPECT_EQ(shown[1].message, "更新のインストールに失敗しました: " + error);
  EXPECT_EQ(test_support::read_whole_file(executable_), old_binary);
  EXPECT_FALSE(app_.restart_requested());
}

}  // namespace
}  // namespace pelmora_desktop::testing
