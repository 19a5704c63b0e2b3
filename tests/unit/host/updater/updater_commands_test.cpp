// The updater's page commands over the real facility, a canned transport and a scratch executable:
// what a page of window "main" gets back, and what reaches the executable. Packages are signed
// with this build's update key pair (PELMORA_UPDATE_KEY_DIR).
#include "src/host/core/updater_commands.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "tests/support/files.h"
#include "tests/unit/host/updater/updater_fixtures.h"

namespace pelmora_desktop::host {
namespace {

using ::pelmora_desktop::testing::TempFolder;
using ::pelmora_desktop::testing::write_file;
using testing::FakeTransport;
namespace fs = std::filesystem;

// Sets up an installation of 2.1.3 that is offered 2.1.4. Tests send commands through invoke() and
// change what the server says by replacing canned answers in transport_, which the facility
// shares.
class UpdaterCommandsTest : public ::testing::Test {
 protected:
  // The address the facility must ask for, with target, architecture and current version filled
  // in. FakeTransport answers 404 for a URL it was not given, so a wrongly filled endpoint fails
  // the check.
  static constexpr const char* manifest_url =
      "https://api.pelmora.test/app-update/linux/x86_64/2.1.3";
  static constexpr const char* package_url = "https://updates.pelmora.test/packages/pelmora-2.1.4";
  static inline const std::string old_binary = "old version\n";
  static inline const std::string new_binary = test_support::elf_executable("new version\n");

  void SetUp() override {
    write_file(executable_, old_binary);
    fs::permissions(executable_, fs::perms(0755));
    // The package is written to disk because sign() is given its path; the transport serves the
    // same bytes from memory.
    write_file(package_file_, new_binary);
    const std::string signature = test_support::sign(
        test_support::build_signing_key(PELMORA_UPDATE_KEY_DIR), package_file_, "2.1.4");
    // An ordered object, so that the body sent and the rawJson expected later keep the members in
    // this order.
    nlohmann::ordered_json manifest;
    manifest["version"] = "2.1.4";
    manifest["url"] = package_url;
    manifest["signature"] = signature;
    manifest["notes"] = "read by nobody";
    manifest_ = manifest;
    transport_->answer(manifest_url, TransportAnswer{200, manifest.dump()});
    // One piece holding the whole package, with a content length that matches it and no failure
    // afterwards.
    transport_->serve(package_url, {200, new_binary.size(), {new_binary}, std::nullopt});

    // The build's own settings supply the public key, which has to match the key that signed the
    // package above.
    auto settings = read_updater_settings(
        app_context::facility_entry(app_context::build_app_configuration(), "updater"));
    ASSERT_TRUE(settings.has_value());
    // The running version is fixed at 2.1.3, and the executable to replace is the scratch file,
    // not the test program.
    facility_ = std::make_shared<UpdaterFacility>(
        std::move(*settings), *app_context::parse_semantic_version("2.1.3"), executable_,
        [transport = transport_] {
          return std::expected<std::shared_ptr<UpdateTransport>, std::string>(transport);
        });
    commands_ = make_updater_page_facility(facility_);
  }

  // Invokes `command` as the check would hand it over and waits for the answer.
  PageAnswer invoke(std::string command, nlohmann::json arguments = nlohmann::json::object()) {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<PageAnswer> answer;
    // The responder refers to the locals of this call, so the call has to wait for the answer
    // before it returns.
    Invocation invocation{.command = std::move(command),
                          .arguments = std::move(arguments),
                          .window_label = "main",
                          .responder = PageResponder([&](PageAnswer a) {
                            // Notifying under the lock keeps the waiter from returning, and
                            // destroying the condition variable, before notify_all is done.
                            std::scoped_lock lock(mutex);
                            answer = std::move(a);
                            answered.notify_all();
                          })};
    // The lock is not held during handle(), so a command that answers at once on this thread does
    // not block itself.
    EXPECT_TRUE(commands_->handle(invocation));
    std::unique_lock lock(mutex);
    // The predicate also covers an answer that came before the wait began. The limit of 20 seconds
    // turns a lost answer into a test failure instead of a hang.
    if (!answered.wait_for(lock, std::chrono::seconds(20), [&] { return answer.has_value(); })) {
      ADD_FAILURE() << "no answer";
      return std::unexpected("<no answer>");
    }
    return *answer;
  }

  // The arguments of the commands that act on an offer, such as {"rid":1}.
  static nlohmann::json rid(std::uint64_t n) { return nlohmann::json{{"rid", n}}; }

  // Declared first because the two paths below are built from it. Members are destroyed in reverse
  // order, so this fixture lets go of the facility and the commands before the folder.
  TempFolder sandbox_{"pelmora-updater"};
  fs::path executable_ = sandbox_.path() / "pelmora";
  fs::path package_file_ = sandbox_.path() / "package";
  nlohmann::ordered_json manifest_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<UpdaterFacility> facility_;
  std::shared_ptr<PageFacility> commands_;
};

TEST_F(UpdaterCommandsTest, CheckAnswersTheOfferedUpdateUnderAFreshRid) {
  // Checking twice gives two offers of the same version under different numbers; the second does
  // not replace the first.
  for (std::uint64_t expected_rid : {1u, 2u}) {
    auto answer = invoke("check", {{"timeout", 5}});
    ASSERT_TRUE(answer.has_value()) << answer.error();
    nlohmann::ordered_json expected;
    expected["rid"] = expected_rid;
    expected["currentVersion"] = "2.1.3";
    expected["version"] = "2.1.4";
    expected["rawJson"] = manifest_;
    // Comparing the dumps checks the order of the members as well as their values.
    EXPECT_EQ(answer->dump(), expected.dump());
  }
  EXPECT_EQ(test_support::read_whole_file(executable_), old_binary);

  // Status 204 means that there is no update: the page gets null, not an error, and no rid.
  transport_->answer(manifest_url, TransportAnswer{204, {}});
  auto none = invoke("check");
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->is_null());
}

TEST_F(UpdaterCommandsTest, DownloadThenInstallReplacesTheExecutableAndDropsTheRid) {
  ASSERT_TRUE(invoke("check").has_value());
  // Install does not download by itself. The refusal leaves the offer in place, and the download
  // below uses the same rid.
  EXPECT_EQ(invoke("install", rid(1)),
            PageAnswer(std::unexpected("update 1 has not been downloaded")));
  ASSERT_EQ(invoke("download", rid(1)), PageAnswer(nullptr));
  EXPECT_EQ(test_support::read_whole_file(executable_), old_binary)
      << "a download installs nothing";
  ASSERT_EQ(invoke("install", rid(1)), PageAnswer(nullptr));
  EXPECT_EQ(test_support::read_whole_file(executable_), new_binary);
  // A successful install drops the offer, so repeating it reports an unknown rid and not a missing
  // download.
  EXPECT_EQ(invoke("install", rid(1)), PageAnswer(std::unexpected("update 1 not found")));
}

TEST_F(UpdaterCommandsTest, DownloadAndInstallInOneStep) {
  ASSERT_TRUE(invoke("check").has_value());
  // No separate download comes first: this command fetches, verifies and installs, then drops the
  // offer as install does.
  ASSERT_EQ(invoke("download_and_install", rid(1)), PageAnswer(nullptr));
  EXPECT_EQ(test_support::read_whole_file(executable_), new_binary);
  EXPECT_EQ(invoke("download_and_install", rid(1)),
            PageAnswer(std::unexpected("update 1 not found")));
}

TEST_F(UpdaterCommandsTest, Refusals) {
  ASSERT_TRUE(invoke("check").has_value());
  // Replaced after the check, so that offer 1 exists and only its package is gone.
  transport_->serve(package_url, {404, std::nullopt, {"gone"}, std::nullopt});
  struct Case {
    const char* command;
    nlohmann::json arguments;
    std::string error;
  };
  // The rid must be a non-negative number: a string, a missing member and -1 all get the same
  // message, which names the command. The transport hands over just the number 404, so "Not Found"
  // is added on the updater's side.
  const Case cases[] = {
      {"download", rid(7), "update 7 not found"},
      {"download_and_install", rid(7), "update 7 not found"},
      {"install", rid(7), "update 7 not found"},
      {"download", nlohmann::json{{"rid", "1"}},
       "invalid args `rid` for command `download`: expected an update id"},
      {"install", nlohmann::json::object(),
       "invalid args `rid` for command `install`: expected an update id"},
      {"download_and_install", nlohmann::json{{"rid", -1}},
       "invalid args `rid` for command `download_and_install`: expected an update id"},
      {"download", rid(1), "update package request failed with status 404 Not Found"},
      {"download_and_install", rid(1), "update package request failed with status 404 Not Found"},
  };
  for (const auto& c : cases) {
    auto answer = invoke(c.command, c.arguments);
    EXPECT_EQ(answer, PageAnswer(std::unexpected(c.error)))
        << c.command << " " << c.arguments.dump() << ": "
        << (answer ? answer->dump() : answer.error().dump());
  }
  // A failed download keeps the offer: the page may try again.
  transport_->serve(package_url, {200, new_binary.size(), {new_binary}, std::nullopt});
  EXPECT_EQ(invoke("download_and_install", rid(1)), PageAnswer(nullptr));
  EXPECT_EQ(test_support::read_whole_file(executable_), new_binary);
}

// A facility that cannot create its updater must still answer the page, with the setup error as
// the refusal.
TEST_F(UpdaterCommandsTest, AnUpdaterThatCannotBeMadeIsTheRefusal) {
  auto settings = read_updater_settings(
      app_context::facility_entry(app_context::build_app_configuration(), "updater"));
  ASSERT_TRUE(settings.has_value());
  // Without an endpoint the creation fails before a transport is asked for, which is why a null
  // factory will do here.
  settings->endpoints.clear();
  commands_ = make_updater_page_facility(std::make_shared<UpdaterFacility>(
      std::move(*settings), *app_context::parse_semantic_version("2.1.3"), executable_, nullptr));
  EXPECT_EQ(invoke("check"), PageAnswer(std::unexpected("no update endpoint configured")));
}

}  // namespace
}  // namespace pelmora_desktop::host
