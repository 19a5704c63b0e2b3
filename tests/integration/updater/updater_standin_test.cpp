// The updater of this build's configuration against the update service's stand-in, over https
// inside the stand-in wrapper, through the program's own transport: packages arrive piece by
// piece.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <string>

#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "src/host/updater/detail/executable_updater.h"
#include "src/host/updater/http_update_transport.h"
#include "src/host/updater/updater_facility.h"
#include "tests/support/files.h"
#include "tests/support/standin/standin.h"
#include "tests/support/update_service/package_signing.h"
#include "tests/support/update_service/update_service.h"
#include "tests/support/upload_service/wait_for_task.h"

namespace pelmora_desktop::host {
namespace {

namespace fs = std::filesystem;
using test_support::UpdateService;

// Each test gets its own servers, one transport and a scratch folder with a file that plays the
// installed program. Updaters are not kept: updater() makes a new one per call over the shared
// transport, so a test can choose another package limit.
class UpdaterStandinTest : public ::testing::Test {
 protected:
  // A failed ASSERT_ here keeps the test body from running. The folder is checked before a path is
  // built from it: with an empty one, executable_ would be a relative "pelmora" in the working
  // directory.
  void SetUp() override {
    // The manifest shares the API host with other services' routes.
    auto other = [](httplib::Server& server) {
      // ManifestAnswers asks for this route at its end, to show that the manifest's route does not
      // displace it.
      server.Get("/upload/v1/ping", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("pong", "text/plain");
      });
    };
    auto servers = service_.start_servers({other});
    ASSERT_TRUE(servers.has_value()) << servers.error();
    servers_ = std::move(*servers);

    auto transport = HttpUpdateTransport::create();
    ASSERT_TRUE(transport.has_value()) << transport.error();
    transport_ = std::move(*transport);

    ASSERT_FALSE(folder_.path().empty());
    executable_ = folder_.path() / "pelmora";
    // The unnamed stream closes at the end of the statement, so the text is on disk before the
    // permissions are set. Tests that expect no installation compare the file with exactly this
    // text.
    std::ofstream(executable_) << "old version\n";
    fs::permissions(executable_, fs::perms(0755));
  }

  // Takes the endpoints, key and version of this build and replaces only the target file and the
  // limit. The literals 2.1.3 and 2.1.4 in the tests therefore depend on the build's version being
  // 2.1.3. The checks are EXPECT_ because ASSERT_ cannot be used in a function that returns a
  // value.
  std::shared_ptr<ExecutableUpdater> updater(std::uint64_t package_limit = max_package_bytes) {
    auto settings = read_updater_settings(
        app_context::facility_entry(app_context::build_app_configuration(), "updater"));
    EXPECT_TRUE(settings.has_value());
    auto version = app_context::build_package_info();
    EXPECT_TRUE(version.has_value());
    auto created = ExecutableUpdater::create({.endpoints = settings->endpoints,
                                              .public_key = settings->public_key,
                                              .current_version = version->version,
                                              .executable = executable_,
                                              .package_limit = package_limit},
                                             transport_);
    EXPECT_TRUE(created.has_value());
    return created.value_or(nullptr);
  }

  // Folds the two levels of result into one: a task that gave no result becomes a Check error with
  // the text "<no result>", which no case expects. The lambda holds the updater, so it lives as
  // long as the lambda does.
  std::expected<std::optional<Update>, UpdateError> check() {
    auto result = test_support::run_task([u = updater()] { return u->check(); });
    if (!result) return std::unexpected(UpdateError{UpdateError::Code::Check, "<no result>"});
    return std::move(*result);
  }

  // Records requests over the whole test, so the counts below cover all rounds of a loop. Members
  // are destroyed in reverse order, so servers_ goes before the service that started it.
  UpdateService service_;
  UpdateService::Servers servers_;
  std::shared_ptr<HttpUpdateTransport> transport_;
  ::pelmora_desktop::testing::TempFolder folder_{"pelmora-updater"};
  fs::path executable_;
};

// The signature "s" is enough here: the "newer version" case is offered with it, as check() reads
// the manifest and leaves the package alone.
TEST_F(UpdaterStandinTest, ManifestAnswers) {
  const std::string package = UpdateService::package_url("pelmora-2.1.4");
  // Three outcomes: with error set, the check must fail with that text; with offered set, it must
  // offer that version; with neither, it must succeed and offer nothing.
  struct Case {
    const char* name;
    test_support::ManifestAnswer answer;
    std::optional<std::string> offered;  // the version, when an update is offered
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"204", test_support::no_update(), std::nullopt, std::nullopt},
      {"equal version", test_support::offer("2.1.3", package, "s"), std::nullopt, std::nullopt},
      {"newer version", test_support::offer("2.1.4", package, "s"), "2.1.4", std::nullopt},
      {"404", test_support::manifest_status(404), std::nullopt,
       "update manifest request failed with status 404 Not Found"},
      {"bad body", test_support::bad_manifest(), std::nullopt,
       "invalid update manifest: missing field \"signature\""},
      {"302", test_support::moved("https://updates.pelmora.test/elsewhere"), std::nullopt,
       "update manifest request failed with status 302 Found"},
      {"http package", test_support::offer("2.1.4", "http://updates.pelmora.test/packages/p", "s"),
       std::nullopt, "update package URL is not https: http://updates.pelmora.test/packages/p"},
      // Neither ends the program: a number past a double's range in a member nobody reads, and
      // nesting deeper than copying the offer could recurse.
      {"number overflow",
       {200, R"({"version":"2.1.4","url":")" + package + R"(","signature":"s","size":1e400})", {}},
       std::nullopt,
       "invalid update manifest: number overflow parsing '1e400'"},
      {"deep nesting",
       {200,
        R"({"version":"2.1.4","url":")" + package + R"(","signature":"s","n":)" +
            std::string(300000, '[') + std::string(300000, ']') + "}",
        {}},
       std::nullopt,
       "invalid update manifest: the manifest is nested deeper than 64 levels"},
  };
  for (const auto& c : cases) {
    service_.set_manifest(c.answer);
    auto result = check();
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().message, *c.error) << c.name;
    } else {
      // The streamed error() is evaluated only when the assertion fails, so a successful result is
      // never asked for its error.
      ASSERT_TRUE(result.has_value()) << c.name << ": " << result.error().message;
      // Also guards the dereference below: past this line, an expected offer is known to be there.
      ASSERT_EQ(result->has_value(), c.offered.has_value()) << c.name;
      if (c.offered) {
        EXPECT_EQ((*result)->version, *c.offered) << c.name;
      }
    }
  }
  // Every check asked for exactly this path on the API host, and nothing else was fetched.
  const std::string manifest_request =
      "GET api.pelmora.test " + std::string(test_support::manifest_path);
  // Nine cases give nine equal entries. A followed redirect, a retry or a fetched package would
  // add one and break the equality.
  EXPECT_EQ(service_.requests(), std::vector<std::string>(std::size(cases), manifest_request));

  // The other service's route on the same name still answers.
  auto ping = test_support::run_task(
      [t = transport_] { return t->get("https://api.pelmora.test/upload/v1/ping"); });
  ASSERT_TRUE(ping && ping->has_value());
  EXPECT_EQ((*ping)->body, "pong");
}

// Both rounds use the same bytes and version, so one signature serves for both; only the
// announcement of the length differs.
TEST_F(UpdaterStandinTest, InstallsASignedPackageWithAndWithoutContentLength) {
  std::string body;
  // The pattern repeats every 251 bytes, out of step with power-of-two buffers: byte 256 is 5, not
  // 0, so a piece lost, repeated or shifted by such a size changes the content.
  for (int i = 0; i < 20000; ++i) body.push_back(static_cast<char>(i % 251));
  const std::string bytes = test_support::elf_executable(body);
  const fs::path package_file = folder_.path() / "package";
  // Signing reads a file, so the bytes must be written and the stream closed first.
  std::ofstream(package_file, std::ios::binary) << bytes;
  const std::string signature = test_support::sign(
      test_support::build_signing_key(PELMORA_UPDATE_KEY_DIR), package_file, "2.1.4");

  using Length = test_support::PackageAnswer::Length;
  for (Length length : {Length::Announced, Length::Unannounced}) {
    // The first round leaves the new version here. Without the reset, the last comparison of the
    // second round would hold even if nothing had been installed.
    std::ofstream(executable_, std::ios::trunc) << "old version\n";
    service_.set_package("pelmora-2.1.4", {bytes, length, 200});
    service_.set_manifest(
        test_support::offer("2.1.4", UpdateService::package_url("pelmora-2.1.4"), signature));
    auto offered = check();
    ASSERT_TRUE(offered.has_value() && offered->has_value());

    std::uint64_t received = 0;
    std::vector<std::optional<std::uint64_t>> totals;
    auto installed = test_support::run_task([&, u = updater(), update = **offered] {
      return u->download_and_install(
          update,
          [&](std::size_t chunk, std::optional<std::uint64_t> total) {
            // The callback gets the size of each piece, not a running total, so the sum must come
            // to the whole package.
            received += chunk;
            totals.push_back(total);
          },
          nullptr);
    });
    ASSERT_TRUE(installed.has_value());
    ASSERT_TRUE(installed->has_value()) << installed->error().message;
    EXPECT_EQ(received, bytes.size());
    EXPECT_GT(totals.size(), 1u) << "the package came in one piece";
    for (const auto& total : totals) {
      // An announced length is repeated with every piece; without one, each call gets an empty
      // total, never a guess or 0.
      EXPECT_EQ(total, length == Length::Announced ? std::optional<std::uint64_t>(bytes.size())
                                                   : std::nullopt);
    }
    EXPECT_EQ(test_support::read_whole_file(executable_), bytes);
  }
  const std::string package_request = "GET updates.pelmora.test /packages/pelmora-2.1.4";
  EXPECT_EQ(std::ranges::count(service_.requests(), package_request), 2);
}

// Packages signed with this build's key that must still not replace the executable, by either
// route (streamed, or into memory and then installed).
TEST_F(UpdaterStandinTest, CorrectlySignedPackagesThatMustNotInstall) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* signed_version;
    UpdateError::Code code;
    const char* error;
  };
  // Each case breaks one rule only. The first is an ELF file with a valid signature, but for 2.1.2
  // while 2.1.4 is offered; the second is signed for the offered version and fails on its format
  // alone.
  const Case cases[] = {
      // An older release offered by the manifest as 2.1.4.
      {"replayed older build", test_support::elf_executable("release 2.1.2\n"), "2.1.2",
       UpdateError::Code::Signature, "update signature is for version 2.1.2, not 2.1.4"},
      // What another platform's entry would hold.
      {"Windows executable", "MZ\x90" + std::string(20000, 'w'), "2.1.4",
       UpdateError::Code::Platform, "update package is not a linux-x86_64 executable"},
  };
  const fs::path package_file = folder_.path() / "package";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(package_file, std::ios::binary | std::ios::trunc) << c.bytes;
    service_.set_package("pelmora-2.1.4", {c.bytes});
    service_.set_manifest(test_support::offer(
        "2.1.4", UpdateService::package_url("pelmora-2.1.4"),
        test_support::sign(test_support::build_signing_key(PELMORA_UPDATE_KEY_DIR), package_file,
                           c.signed_version)));
    // Removed once signed, so that the folder listing below can expect the executable alone.
    fs::remove(package_file);
    auto offered = check();
    ASSERT_TRUE(offered.has_value() && offered->has_value());
    const Update update = **offered;

    auto streamed = test_support::run_task(
        [u = updater(), update] { return u->download_and_install(update, nullptr, nullptr); });
    ASSERT_TRUE(streamed.has_value());
    ASSERT_FALSE(streamed->has_value());
    EXPECT_EQ(streamed->error().code, c.code);
    EXPECT_EQ(streamed->error().message, c.error);

    // A coroutine lambda reaches its captures through the lambda object, which must therefore
    // outlive the task. The package is a local of the coroutine and stays alive while the
    // installation is awaited.
    auto in_memory = test_support::run_task(
        [u = updater(), update]() -> runtime::Task<std::expected<void, UpdateError>> {
          // Each task made before its co_await: g++ 12 destroys temporaries made inside one twice.
          auto downloading = u->download(update, nullptr, nullptr);
          auto package = co_await std::move(downloading);
          // A refusal by the download is passed on like one by the installation, so the test does
          // not fix which of the two steps refuses.
          if (!package) co_return std::unexpected(package.error());
          auto installing = u->install(update, *package);
          co_return co_await std::move(installing);
        });
    ASSERT_TRUE(in_memory.has_value());
    ASSERT_FALSE(in_memory->has_value());
    EXPECT_EQ(in_memory->error().message, c.error);

    EXPECT_EQ(test_support::read_whole_file(executable_), "old version\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().string());
    }
    // A partial or temporary file left beside the executable would show up here.
    EXPECT_EQ(names, std::vector<std::string>{"pelmora"});
  }
  // The path ends in the running version, 2.1.3, not in the offered one.
  EXPECT_EQ(service_.requests().front(), "GET api.pelmora.test /app-update/linux/x86_64/2.1.3");
}

// The updater keeps its own reason when its sink stops a package, and names the transport's
// failure otherwise; the transport must tell the two apart.
TEST_F(UpdaterStandinTest, TheTransportTellsARefusingSinkFromAFailedTransfer) {
  service_.set_package("pelmora-2.1.4", {std::string(20000, 'p')});
  struct Case {
    const char* name;
    std::string url;
    TransportError::Code code;
    const char* error;  // exactly this text, or any when null
  };
  // The sink's own text must come back unchanged. The text of a failed connection is left open,
  // hence the null.
  const Case cases[] = {
      {"sink refused", UpdateService::package_url("pelmora-2.1.4"), TransportError::Code::Sink,
       "not this one"},
      {"nothing listens", "https://127.0.0.1:1/packages/pelmora-2.1.4",
       TransportError::Code::Transfer, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto streamed = test_support::run_task([t = transport_, url = c.url] {
      return t->get_streamed(url, [](int, std::optional<std::uint64_t>, std::span<const char>) {
        return std::expected<void, std::string>(std::unexpected("not this one"));
      });
    });
    ASSERT_TRUE(streamed.has_value());
    ASSERT_FALSE(streamed->has_value());
    EXPECT_EQ(streamed->error().code, c.code);
    // A std::string must not be compared with a null pointer, so the null case is kept out.
    if (c.error != nullptr) {
      EXPECT_EQ(streamed->error().message, c.error);
    }
    EXPECT_FALSE(streamed->error().message.empty());
  }
}

TEST_F(UpdaterStandinTest, AnEndlessPackageIsCutOffAtTheLimit) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes.push_back(static_cast<char>(i % 251));
  service_.set_package("pelmora-2.1.4", {bytes, test_support::PackageAnswer::Length::Endless, 200});
  // Made by hand, without a manifest. The signature is no real one, yet the error expected is
  // Download: the limit must end the transfer before the signature matters.
  const Update update{.current_version = "2.1.3",
                      .version = "2.1.4",
                      .download_url = UpdateService::package_url("pelmora-2.1.4"),
                      .signature = "s",
                      .raw_json = {}};
  // 1 << 20 is 1048576 bytes, the "1 MiB" of the message. The 20000 bytes of the body are far
  // below it, so only a server that goes on sending can exceed it.
  const std::uint64_t limit = 1 << 20;
  for (bool streamed : {true, false}) {
    SCOPED_TRACE(streamed ? "streamed" : "in memory");
    std::uint64_t received = 0;
    auto on_chunk = [&](std::size_t chunk, std::optional<std::uint64_t>) { received += chunk; };
    // The two routes return different types, so only the error is carried out of the branches, and
    // the checks below serve both.
    std::optional<UpdateError> error;
    if (streamed) {
      auto result = test_support::run_task(
          [&, u = updater(limit)] { return u->download_and_install(update, on_chunk, nullptr); });
      ASSERT_TRUE(result.has_value());
      if (!*result) error = result->error();
    } else {
      auto result = test_support::run_task(
          [&, u = updater(limit)] { return u->download(update, on_chunk, nullptr); });
      ASSERT_TRUE(result.has_value());
      if (!*result) error = result->error();
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->code, UpdateError::Code::Download);
    EXPECT_EQ(error->message, "update package is larger than 1 MiB");
    // The piece that would cross the limit must not be reported: a count of 1048577 would already
    // fail.
    EXPECT_LE(received, limit);
    EXPECT_EQ(test_support::read_whole_file(executable_), "old version\n");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_.path())) {
      names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, std::vector<std::string>{"pelmora"});
  }
}

}  // namespace
}  // namespace pelmora_desktop::host
