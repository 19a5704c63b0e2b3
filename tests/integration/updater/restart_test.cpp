// An update of the program from start to restart, in child processes inside the stand-in wrapper:
// a scratch copy of the update driver checks the stand-in, installs a signed package over itself
// through download_and_install_update and restarts. The package is the recorder, whose record
// proves that the new file ran, with the driver's arguments, after the final exit event.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/files.h"
#include "tests/support/update_service/package_signing.h"
#include "tests/support/update_service/update_service.h"
#include "tests/unit/program/child_process.h"

namespace pelmora_desktop::testing {
namespace {

namespace fs = std::filesystem;
using test_support::UpdateService;

class UpdateRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(root_.path().empty());
    bin_ = root_.path() / "bin";
    executable_ = bin_ / "pelmora";
    record_ = root_.path() / "record";
    marker_ = root_.path() / "faro_session_running";
    // The driver's web views and paths stay in the scratch folder.
    use_as_home(root_.path() / "home");
    fs::create_directories(bin_);
    fs::copy_file(UPDATE_DRIVER_PATH, executable_);
    fs::permissions(executable_, fs::perms(0755));
    driver_ = test_support::read_whole_file(executable_);

    auto servers = service_.start_servers();
    ASSERT_TRUE(servers.has_value()) << servers.error();
    servers_ = std::move(*servers);

    recorder_ = test_support::read_whole_file(UPDATE_RECORDER_PATH);
    const std::string signature = test_support::sign(
        test_support::build_signing_key(PELMORA_UPDATE_KEY_DIR), UPDATE_RECORDER_PATH, "2.1.4");
    service_.set_package("pelmora-2.1.4", {recorder_});
    service_.set_manifest(
        test_support::offer("2.1.4", UpdateService::package_url("pelmora-2.1.4"), signature));
  }
  // The driver's arguments after its path.
  std::vector<std::string> arguments() const {
    return {record_.string(), marker_.string(), "--flag", "two words"};
  }

  // The record once the recorder has finished it, or "" at the deadline.
  std::string wait_for_record() const {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      std::string record = test_support::read_whole_file(record_);
      if (record.find("marker ") != std::string::npos) return record;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "";
  }

  TempFolder root_{"pelmora-restart"};
  fs::path bin_;
  fs::path executable_;
  fs::path record_;
  fs::path marker_;
  std::string driver_;
  std::string recorder_;
  UpdateService service_;
  UpdateService::Servers servers_;
};

TEST_F(UpdateRestartTest, TheInstalledVersionStartsWithTheSameArgumentsAfterTheExitEvent) {
  auto run = startup_test::run_child(executable_.string(), arguments(), std::chrono::seconds(90));
  ASSERT_TRUE(run.spawn_error.empty()) << run.spawn_error;
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("[pelmora_desktop::updater] Download complete, installing update"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("[pelmora_desktop::updater] Update installed, restarting app"),
            std::string::npos)
      << run.out;

  // The old driver would have run again from /proc/self/exe and written nothing.
  std::string expected = "argument " + executable_.string() + "\n";
  for (const auto& argument : arguments()) expected += "argument " + argument + "\n";
  expected += "marker gone\n";
  EXPECT_EQ(wait_for_record(), expected) << run.out << run.err;
  EXPECT_EQ(test_support::size_and_digest(test_support::read_whole_file(executable_)),
            test_support::size_and_digest(recorder_));
}

TEST_F(UpdateRestartTest, AReadOnlyFolderKeepsTheOldVersionRunning) {
  // As a system-wide installation: a folder the program cannot write, even as root.
  std::vector<std::string> bwrap = {
      "--dev-bind", "/", "/", "--ro-bind", bin_.string(), bin_.string(), executable_.string()};
  for (const auto& argument : arguments()) bwrap.push_back(argument);
  auto run = startup_test::run_child("/usr/bin/bwrap", bwrap, std::chrono::seconds(90));
  ASSERT_TRUE(run.spawn_error.empty()) << run.spawn_error;
  ASSERT_FALSE(run.timed_out) << run.out << run.err;
  // Exit code 7: the driver went on after the failure and ended by itself.
  EXPECT_EQ(run.exit_code, 7) << run.out << run.err;
  EXPECT_NE(run.out.find("[pelmora_desktop::updater] Failed to install update: "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("restarting app"), std::string::npos) << run.out;
  EXPECT_EQ(test_support::size_and_digest(test_support::read_whole_file(executable_)),
            test_support::size_and_digest(driver_));
  EXPECT_FALSE(fs::exists(record_));
}

}  // namespace
}  // namespace pelmora_desktop::testing
