// Installing signed packages over a scratch executable. Packages are signed with the real minisign
// tool and this build's update key pair (PELMORA_UPDATE_KEY_DIR), which the configuration's
// "pubkey" holds the public half of.
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/app_configuration.h"
#include "src/host/updater/detail/executable_updater.h"
#include "src/host/updater/detail/staged_executable.h"
#include "src/host/updater/updater_facility.h"
#include "tests/support/files.h"
#include "tests/support/wait.h"
#include "tests/unit/host/updater/updater_fixtures.h"
#include "tests/unit/program/child_process.h"

namespace pelmora_desktop::host {
namespace {

using ::pelmora_desktop::testing::read_file;
using ::pelmora_desktop::testing::run_task;
using ::pelmora_desktop::testing::TempFolder;
using ::pelmora_desktop::testing::write_file;
using test_support::sign;
using test_support::sign_with_comment;
using test_support::SignatureForm;
using test_support::SigningKey;
using testing::FakeTransport;
namespace fs = std::filesystem;

constexpr const char* package_url = "https://updates.pelmora.test/packages/pelmora-2.1.4";
const std::string old_binary = "#!/bin/sh\necho old version\n";

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a regular
// file with rwxr-xr-x compares equal to 0755.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// An executable for this machine a few pieces long, with bytes of every value.
std::string package_bytes() {
  std::string bytes;
  // 131 is odd and so shares no factor with 256, which makes each run of 256 bytes hold every
  // value once. 150000 bytes fill more than nine 16 KiB pieces, so the streaming tests really
  // cross piece borders.
  for (int i = 0; i < 150000; ++i) bytes.push_back(static_cast<char>((i * 131) % 256));
  return test_support::elf_executable(bytes);
}

// The last piece holds what is left: 40000 bytes in pieces of 16384 give 16384, 16384 and 7232.
// Empty input gives no pieces. The size must not be zero, or the loop would not advance.
std::vector<std::string> pieces_of(const std::string& bytes, std::size_t size) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < bytes.size(); at += size) pieces.push_back(bytes.substr(at, size));
  return pieces;
}

// What the two callbacks saw, in order.
struct Progress {
  // Held while an event is added, so the callbacks may come from a thread other than the test's.
  // Both callbacks keep a pointer to this object, which therefore has to outlive the task that
  // uses them.
  std::mutex mutex;
  std::vector<std::string> events;

  // The length recorded is that of the one piece, not a running sum, and "none" stands for a
  // server that announced no total.
  UpdateChunkCallback chunk() {
    return [this](std::size_t length, std::optional<std::uint64_t> total) {
      std::scoped_lock lock(mutex);
      events.push_back("chunk " + std::to_string(length) + " of " +
                       (total ? std::to_string(*total) : "none"));
    };
  }
  UpdateFinishedCallback finished() {
    return [this] {
      std::scoped_lock lock(mutex);
      events.push_back("finished");
    };
  }
};

// Streamed downloads and installs in one call, while InMemory takes the bytes from download() and
// hands them to install(). Most rules are tested over both, as they must hold whichever way the
// program takes.
enum class Route { Streamed, InMemory };

// Gives each test its own folder with an old executable, a package and a fake transport. A test
// signs package_file_, serves the bytes under package_url, and calls install(), which builds a new
// updater from the fields as they are then. What is signed and what is served are set separately,
// so a test can make them differ on purpose.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The executable gets a folder of its own, with the package file outside it, so that any extra
    // name found in bin_ was left there by the updater.
    fs::create_directory(bin_);
    write_file(executable_, old_binary);
    fs::permissions(executable_, fs::perms(0755));
    write_file(package_file_, package_);
  }

  // The limit is read from package_limit_ here, so a test that changes the field affects the next
  // install and not an updater it already has.
  std::shared_ptr<ExecutableUpdater> updater(fs::path executable) {
    auto settings = read_updater_settings(
        app_context::facility_entry(app_context::build_app_configuration(), "updater"));
    EXPECT_TRUE(settings.has_value());
    auto created =
        ExecutableUpdater::create({.endpoints = settings->endpoints,
                                   .public_key = settings->public_key,
                                   .current_version = *app_context::parse_semantic_version("2.1.3"),
                                   .executable = std::move(executable),
                                   .package_limit = package_limit_},
                                  transport_);
    EXPECT_TRUE(created.has_value());
    return created.value_or(nullptr);
  }

  // Built by hand without a check, so the install has to judge the URL and signature by itself.
  // The offered version is fixed at 2.1.4, which is the version a good signature must name.
  Update update(std::string signature, std::string url = package_url) {
    return Update{.current_version = "2.1.3",
                  .version = "2.1.4",
                  .download_url = std::move(url),
                  .signature = std::move(signature),
                  .raw_json = {}};
  }

  // The announced length is separate from the bytes, and an empty one plays a server that doesn't
  // tell the size. Pieces are 16 KiB; the progress and limit tests count on that number.
  void serve(std::string bytes, std::optional<std::uint64_t> length) {
    transport_->serve(package_url, {200, length, pieces_of(bytes, 16384), std::nullopt});
  }

  // Installs by one route; the error, or none when installed.
  std::optional<UpdateError> install(Route route, Update u, Progress& progress,
                                     fs::path executable = {}) {
    // An empty path means the fixture's executable; only the missing-folder test passes another.
    auto installer = updater(executable.empty() ? executable_ : executable);
    std::optional<std::expected<void, UpdateError>> result;
    if (route == Route::Streamed) {
      result = run_task([=, &progress] {
        return installer->download_and_install(u, progress.chunk(), progress.finished());
      });
    } else {
      // There are two layers to unwrap: the outer one says whether the task gave a result at all,
      // the inner one whether the download worked. A failed download returns its own error here,
      // so install() runs only with a whole package.
      auto downloaded = run_task(
          [=, &progress] { return installer->download(u, progress.chunk(), progress.finished()); });
      if (!downloaded) return UpdateError{UpdateError::Code::Install, "<no result>"};
      if (!*downloaded) return downloaded->error();
      result = run_task([=, package = **downloaded] { return installer->install(u, package); });
    }
    if (!result) return UpdateError{UpdateError::Code::Install, "<no result>"};
    if (*result) return std::nullopt;
    return result->error();
  }

  // The executable is the old one and nothing else is in its folder.
  void expect_untouched(const std::string& context) {
    // Content, mode and folder listing are checked together: a staged file left behind would show
    // up as a second name even if the executable were intact.
    EXPECT_EQ(read_file(executable_), old_binary) << context;
    EXPECT_EQ(mode_of(executable_), 0755u) << context;
    EXPECT_EQ(folder_names(), std::vector<std::string>{"pelmora"}) << context;
  }

  std::vector<std::string> folder_names() const {
    // A directory lists its entries in no fixed order, so callers that expect more than one name
    // sort them first. Names that start with a dot are included, which is what makes staged files
    // visible.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(bin_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  SigningKey build_key() const { return test_support::build_signing_key(PELMORA_UPDATE_KEY_DIR); }

  // Members are initialised in the order they are declared, and the paths below are built from
  // sandbox_ and bin_, so this order must be kept.
  TempFolder sandbox_{"pelmora-updater"};
  fs::path bin_ = sandbox_.path() / "bin";
  fs::path executable_ = bin_ / "pelmora";
  fs::path package_file_ = sandbox_.path() / "package";
  std::string package_ = package_bytes();
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::uint64_t package_limit_ = max_package_bytes;
};

TEST_F(InstallTest, OnlyAGoodPrehashedSignatureByTheConfiguredKeyInstalls) {
  const std::string good = sign(build_key(), package_file_, "2.1.4");
  // The edit below relies on this text being there: without it find() would return npos and the
  // insert position would be meaningless.
  ASSERT_NE(good.find("\ntrusted comment: "), std::string::npos);
  std::string flipped = package_;
  // One bit changes at byte 70000, in the fifth 16 KiB piece. The length and the ELF header stay
  // valid, so only the signature can tell the difference.
  flipped[70000] = static_cast<char>(flipped[70000] ^ 0x01);
  std::string edited_comment = good;
  // The searched text is 18 characters long, counting the line break and the last space, so the
  // "x" lands at the start of the comment itself. The package's own signature still matches; the
  // second one, which covers the comment, doesn't.
  edited_comment.replace(edited_comment.find("\ntrusted comment: ") + 18, 0, "x");
  const SigningKey other = test_support::make_signing_key(sandbox_.path(), "other");

  struct Case {
    const char* name;
    std::string signature;
    std::string served;
    std::optional<std::string> error;  // none: installed
  };
  // The version must match as a whole field: 2.1.41 begins with 2.1.4 and would pass a prefix
  // test. Fields are separated by tabs, may come in any order beside others, and exactly one of
  // them may be a version.
  const Case cases[] = {
      {"good", good, package_, std::nullopt},
      {"legacy", sign(build_key(), package_file_, "2.1.4", SignatureForm::Legacy), package_,
       "update signature uses the legacy algorithm \"Ed\", not \"ED\""},
      {"flipped byte", good, flipped, "update signature does not match the package"},
      {"another key", sign(other, package_file_, "2.1.4"), package_,
       "update signature was made with another key ("},
      {"edited trusted comment", edited_comment, package_,
       "update signature's trusted comment does not verify"},
      // The signed version decides, not the manifest's: an older build offered as newer.
      {"older version", sign(build_key(), package_file_, "2.1.2"), package_,
       "update signature is for version 2.1.2, not 2.1.4"},
      {"longer version", sign(build_key(), package_file_, "2.1.41"), package_,
       "update signature is for version 2.1.41, not 2.1.4"},
      {"no version", sign_with_comment(build_key(), package_file_, "hashed"), package_,
       "update signature names no version (trusted comment: hashed)"},
      {"two versions",
       sign_with_comment(build_key(), package_file_, "version:2.1.4\tversion:2.1.2"), package_,
       "update signature names more than one version"},
      {"version beside other fields",
       sign_with_comment(build_key(), package_file_, "timestamp:1712345678\tversion:2.1.4\thashed"),
       package_, std::nullopt},
  };
  for (Route route : {Route::Streamed, Route::InMemory}) {
    for (const auto& c : cases) {
      const std::string context =
          std::string(c.name) + (route == Route::Streamed ? " (streamed)" : " (in memory)");
      // Puts the old content back, since a case that installs leaves the new package here for the
      // next one.
      write_file(executable_, old_binary);
      serve(c.served, c.served.size());
      Progress progress;
      auto error = install(route, update(c.signature), progress);
      if (!c.error) {
        EXPECT_FALSE(error.has_value()) << context << ": " << error->message;
        EXPECT_EQ(read_file(executable_), package_) << context;
        EXPECT_EQ(mode_of(executable_), 0755u) << context;
        EXPECT_EQ(folder_names(), std::vector<std::string>{"pelmora"}) << context;
        continue;
      }
      ASSERT_TRUE(error.has_value()) << context;
      EXPECT_EQ(error->code, UpdateError::Code::Signature) << context;
      // Only the start is compared, because the message for another key goes on with details after
      // the bracket, and that key is made anew for the test.
      EXPECT_TRUE(error->message.starts_with(*c.error)) << context << ": " << error->message;
      expect_untouched(context);
      // The download had finished before the signature was judged.
      EXPECT_EQ(progress.events.back(), "finished") << context;
    }
  }
}

// Every package here is properly signed and served whole, so a refusal can only come from what the
// file is. The refusals share one message and the Platform code, which keeps them apart from
// signature errors.
TEST_F(InstallTest, OnlyAnExecutableForThisMachineInstalls) {
  using test_support::elf_executable;
  const std::string body(20000, 'x');
  struct Case {
    const char* name;
    std::string package;
    bool installed;
  };
  // Each rejected ELF differs from a good one in a single respect. The cut file keeps 40 of the
  // header's 64 bytes, so its type and machine fields are still right and only the missing rest
  // gives it away.
  const Case cases[] = {
      {"executable", elf_executable(body), true},
      {"position-independent", elf_executable(body, [](Elf64_Ehdr& h) { h.e_type = ET_DYN; }),
       true},
      {"GNU/Linux ABI",
       elf_executable(body, [](Elf64_Ehdr& h) { h.e_ident[EI_OSABI] = ELFOSABI_GNU; }), true},
      {"Windows executable", "MZ\x90" + body, false},
      {"script", "#!/bin/sh\necho new version\n", false},
      {"ARM64", elf_executable(body, [](Elf64_Ehdr& h) { h.e_machine = EM_AARCH64; }), false},
      {"32-bit", elf_executable(body, [](Elf64_Ehdr& h) { h.e_ident[EI_CLASS] = ELFCLASS32; }),
       false},
      {"big-endian", elf_executable(body, [](Elf64_Ehdr& h) { h.e_ident[EI_DATA] = ELFDATA2MSB; }),
       false},
      {"object file", elf_executable(body, [](Elf64_Ehdr& h) { h.e_type = ET_REL; }), false},
      {"FreeBSD",
       elf_executable(body, [](Elf64_Ehdr& h) { h.e_ident[EI_OSABI] = ELFOSABI_FREEBSD; }), false},
      {"cut inside the header", elf_executable("").substr(0, 40), false},
  };
  for (Route route : {Route::Streamed, Route::InMemory}) {
    for (const auto& c : cases) {
      const std::string context =
          std::string(c.name) + (route == Route::Streamed ? " (streamed)" : " (in memory)");
      write_file(executable_, old_binary);
      // sign() works on the file, so the case's package has to be written before the signature is
      // made below.
      write_file(package_file_, c.package);
      serve(c.package, c.package.size());
      Progress progress;
      auto error = install(route, update(sign(build_key(), package_file_, "2.1.4")), progress);
      if (c.installed) {
        EXPECT_FALSE(error.has_value()) << context << ": " << error->message;
        EXPECT_EQ(read_file(executable_), c.package) << context;
        continue;
      }
      ASSERT_TRUE(error.has_value()) << context;
      EXPECT_EQ(error->code, UpdateError::Code::Platform) << context;
      EXPECT_EQ(error->message, "update package is not a linux-x86_64 executable") << context;
      expect_untouched(context);
    }
  }
}

TEST_F(InstallTest, ReportsEveryPieceThenTheEndOfTheDownload) {
  const std::string signature = sign(build_key(), package_file_, "2.1.4");
  // Runs with and without an announced length, because the total in each event must be the
  // server's figure or none, not one worked out from the bytes.
  for (std::optional<std::uint64_t> length :
       {std::optional<std::uint64_t>(package_.size()), std::optional<std::uint64_t>()}) {
    for (Route route : {Route::Streamed, Route::InMemory}) {
      serve(package_, length);
      Progress progress;
      ASSERT_FALSE(install(route, update(signature), progress).has_value());
      std::vector<std::string> expected;
      const std::string total = length ? std::to_string(*length) : "none";
      // The piece size must equal the one in serve(): one event is expected for each piece as the
      // transport delivers it, neither merged nor split, and "finished" once after the last.
      for (const auto& piece : pieces_of(package_, 16384)) {
        expected.push_back("chunk " + std::to_string(piece.size()) + " of " + total);
      }
      expected.push_back("finished");
      EXPECT_EQ(progress.events, expected);
    }
  }
}

TEST_F(InstallTest, StreamsIntoAPrivateFileBesideTheExecutable) {
  const std::string signature = sign(build_key(), package_file_, "2.1.4");
  serve(package_, package_.size());
  std::vector<std::string> seen;
  auto u = updater(executable_);
  auto result = run_task([&, u] {
    UpdateChunkCallback look = [&](std::size_t, std::optional<std::uint64_t>) {
      // The folder is looked at on the first piece only, while the download is still under way and
      // the staged file has to exist.
      if (!seen.empty()) return;
      for (const auto& name : folder_names()) {
        seen.push_back(name + " " + fmt::format("{:o}", mode_of(bin_ / name)));
      }
    };
    // The null callback also shows that a caller need not ask to be told of the end.
    return u->download_and_install(update(signature), look, nullptr);
  });
  ASSERT_TRUE(result.has_value() && result->has_value());
  // The order is then known: '.' sorts before 'p', so the staged file comes first and the
  // executable second.
  std::sort(seen.begin(), seen.end());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with(".pelmora.update-")) << seen[0];
  // Not executable before it is verified.
  EXPECT_TRUE(seen[0].ends_with(" 600")) << seen[0];
  EXPECT_EQ(seen[1], "pelmora 755");
}

TEST_F(InstallTest, APackageThatCannotBeHadLeavesNothingBehind) {
  const std::string signature = sign(build_key(), package_file_, "2.1.4");
  struct Case {
    const char* name;
    FakeTransport::Package package;
    std::string error;
  };
  // With the defaults, answer(404) has no body, no length and no broken transfer. The last
  // argument makes the transfer fail after the given pieces were delivered.
  auto answer = [](int status, std::vector<std::string> pieces = {},
                   std::optional<std::uint64_t> length = std::nullopt,
                   std::optional<std::string> error_after = std::nullopt) {
    return FakeTransport::Package{status, length, std::move(pieces), std::move(error_after)};
  };
  // The cut-off case announces the full size but delivers 20000 bytes before the error, so the
  // streamed route has a partly written file to remove. A body sent with a 404 must change nothing
  // in the message.
  const Case cases[] = {
      {"404 with a body", answer(404, {"not here"}),
       "update package request failed with status 404 Not Found"},
      {"404 without a body", answer(404),
       "update package request failed with status 404 Not Found"},
      {"302", answer(302), "update package request failed with status 302 Found"},
      {"cut off",
       answer(200, {package_.substr(0, 20000)}, package_.size(), "Connection reset by peer"),
       "update package request failed: Connection reset by peer"},
  };
  for (Route route : {Route::Streamed, Route::InMemory}) {
    for (const auto& c : cases) {
      transport_->serve(package_url, c.package);
      Progress progress;
      auto error = install(route, update(signature), progress);
      ASSERT_TRUE(error.has_value()) << c.name;
      EXPECT_EQ(error->code, UpdateError::Code::Download) << c.name;
      EXPECT_EQ(error->message, c.error) << c.name;
      // Only "finished" is ruled out: the cut-off download may rightly have reported chunks before
      // it broke.
      EXPECT_EQ(std::ranges::count(progress.events, "finished"), 0) << c.name;
      expect_untouched(c.name);
    }
  }
}

TEST_F(InstallTest, APackageOverTheLimitIsCutOffAndLeavesNothingBehind) {
  // 64 << 10 is 65536, and 4 * 16384 is the same number, so four pieces fill the limit exactly.
  // The fifth would pass it and is refused without being reported, which is why the unannounced
  // case expects four events.
  package_limit_ = 64 << 10;  // four of the 16 KiB pieces
  const std::string signature = sign(build_key(), package_file_, "2.1.4");
  struct Case {
    const char* name;
    std::optional<std::uint64_t> length;
    std::size_t chunks_taken;
  } cases[] = {
      // Refused as soon as it is announced.
      {"announced", package_.size(), 0},
      // Taken up to the limit, then the transfer stops.
      {"unannounced", std::nullopt, 4},
  };
  for (Route route : {Route::Streamed, Route::InMemory}) {
    for (const auto& c : cases) {
      const std::string context =
          std::string(c.name) + (route == Route::Streamed ? " (streamed)" : " (in memory)");
      serve(package_, c.length);
      Progress progress;
      auto error = install(route, update(signature), progress);
      ASSERT_TRUE(error.has_value()) << context;
      EXPECT_EQ(error->code, UpdateError::Code::Download) << context;
      EXPECT_EQ(error->message, "update package is larger than 65536 bytes") << context;
      // Counting all events also proves that "finished" wasn't sent, as it would add one.
      EXPECT_EQ(progress.events.size(), c.chunks_taken) << context;
      expect_untouched(context);
    }
  }

  // A package of exactly the limit is taken.
  package_limit_ = 1 << 20;
  // Growing the package adds zero bytes at its end and leaves the ELF header as it was. Its
  // content has changed, though, so the file must be written and signed again.
  package_.resize(package_limit_);
  write_file(package_file_, package_);
  serve(package_, std::nullopt);
  Progress progress;
  auto error =
      install(Route::Streamed, update(sign(build_key(), package_file_, "2.1.4")), progress);
  EXPECT_FALSE(error.has_value()) << error->message;
  EXPECT_EQ(read_file(executable_), package_);

  // One byte under the package's size, 1048576 - 1 = 1048575, so together with the install above
  // this pins the border: equal to the limit passes, one more byte fails.
  package_limit_ = package_.size() - 1;
  serve(package_, package_.size());
  error = install(Route::InMemory, update(sign(build_key(), package_file_, "2.1.4")), progress);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->message, "update package is larger than 1048575 bytes");
}

TEST_F(InstallTest, APlainHttpPackageIsNeverRequested) {
  Progress progress;
  for (Route route : {Route::Streamed, Route::InMemory}) {
    // The signature "s" could never verify, but the URL has to be refused first. This is the
    // install's own refusal, apart from the one in a check, since the update is built by hand.
    auto error = install(route, update("s", "http://updates.pelmora.test/p"), progress);
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "update package URL is not https: http://updates.pelmora.test/p");
  }
  EXPECT_TRUE(transport_->requests().empty());
  expect_untouched("http");
}

TEST_F(InstallTest, AFolderThatCannotBeWrittenFailsBeforeTheDownload) {
  const std::string signature = sign(build_key(), package_file_, "2.1.4");
  serve(package_, package_.size());
  const fs::path missing = sandbox_.path() / "missing" / "pelmora";
  Progress progress;
  // The streamed route opens the target folder before it asks for anything, so the error must come
  // with no request made, although a good package is being served.
  auto error = install(Route::Streamed, update(signature), progress, missing);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, UpdateError::Code::Install);
  EXPECT_EQ(error->message, "cannot open the directory " + missing.parent_path().string() +
                                ": No such file or directory");
  EXPECT_TRUE(transport_->requests().empty());

  // The in-memory route downloads first; its install step fails the same way.
  error = install(Route::InMemory, update(signature), progress, missing);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->code, UpdateError::Code::Install);
  expect_untouched("missing folder");
}

// The second bind lays a read-only view of the folder over the writable root, so it must come
// after the first. It exists only for the child, and this process can still read the folder
// afterwards. Exit code 3 says that staging itself failed, not the later write or commit.
TEST_F(InstallTest, AReadOnlyFolderIsAnInstallError) {
  // File modes do not stop a root user; a read-only mount stops everyone.
  auto run = startup_test::run_child(
      "/usr/bin/bwrap", {"--dev-bind", "/", "/", "--ro-bind", bin_.string(), bin_.string(),
                         INSTALL_HELPER_PATH, executable_.string()});
  // Tells a sandbox that could not be started at all from a helper that ran and failed.
  ASSERT_TRUE(run.spawn_error.empty()) << run.spawn_error;
  EXPECT_EQ(run.exit_code, 3) << run.err;
  EXPECT_EQ(run.err,
            "cannot create a temporary file in " + bin_.string() + ": Read-only file system\n");
  expect_untouched("read-only");
}

TEST_F(InstallTest, ACheckRemovesStaleStagedFilesOfThisUser) {
  // The test pins two ages only: an hour old is stale and just written is not. Where the limit
  // lies between them is left open.
  const auto hour_ago = fs::file_time_type::clock::now() - std::chrono::hours(1);
  auto make = [&](const std::string& name, bool old) {
    write_file(bin_ / name, "partial download");
    if (old) fs::last_write_time(bin_ / name, hour_ago);
  };
  make(".pelmora.update-0123456789abcdef", true);   // left by a killed download: removed
  make(".pelmora.update-fedcba9876543210", false);  // being written now: kept
  make(".pelmora.update-0123456789ABCDEF", true);   // not a name this updater makes
  // Each of these old files breaks the name pattern in one way: too few digits, another program's
  // name, no leading dot. They must survive although their age alone would have them removed.
  make(".pelmora.update-0123", true);
  make(".other.update-0123456789abcdef", true);
  make("pelmora.update-0123456789abcdef", true);
  fs::create_directory(bin_ / ".pelmora.update-1111111111111111");
  // Made old like the removed file, so that only its being a directory can save it.
  fs::last_write_time(bin_ / ".pelmora.update-1111111111111111", hour_ago);
  // A link is not followed, nor removed.
  write_file(sandbox_.path() / "elsewhere", "kept");
  fs::create_symlink(sandbox_.path() / "elsewhere", bin_ / ".pelmora.update-2222222222222222");
  // The first entry is the access time, left as it is, and the second sets the modification time
  // 3600 seconds back. The link's own time has to be changed, hence the no-follow flag: a link
  // that looked new would be kept for its age and would prove nothing.
  const timespec link_times[2] = {{0, UTIME_OMIT}, {std::time(nullptr) - 3600, 0}};
  ::utimensat(AT_FDCWD, (bin_ / ".pelmora.update-2222222222222222").c_str(), link_times,
              AT_SYMLINK_NOFOLLOW);
  std::vector<std::string> kept = {"pelmora",
                                   ".pelmora.update-fedcba9876543210",
                                   ".pelmora.update-0123456789ABCDEF",
                                   ".pelmora.update-0123",
                                   ".other.update-0123456789abcdef",
                                   "pelmora.update-0123456789abcdef",
                                   ".pelmora.update-1111111111111111",
                                   ".pelmora.update-2222222222222222"};
  // Another user's file is left alone (only root can make one here).
  if (::geteuid() == 0) {
    make(".pelmora.update-3333333333333333", true);
    // Changing the owner leaves the modification time alone, so the file is still an hour old and
    // its owner is the one thing that protects it.
    ASSERT_EQ(::chown((bin_ / ".pelmora.update-3333333333333333").c_str(), 65534, 65534), 0);
    kept.push_back(".pelmora.update-3333333333333333");
  }

  // The answer offers no update, which shows that the clean-up belongs to the check itself and
  // needs no install to follow.
  transport_->answer("https://api.pelmora.test/app-update/linux/x86_64/2.1.3",
                     TransportAnswer{204, {}});
  auto checked = run_task([u = updater(executable_)] { return u->check(); });
  ASSERT_TRUE(checked.has_value() && checked->has_value());

  auto names = folder_names();
  std::ranges::sort(names);
  std::ranges::sort(kept);
  // Comparing full lists catches both mistakes: a stale file that stayed and a file that should
  // not have been touched.
  EXPECT_EQ(names, kept);
  EXPECT_EQ(read_file(sandbox_.path() / "elsewhere"), "kept");
}

TEST_F(InstallTest, AFileSwappedInUnderTheTemporaryNameIsNotInstalled) {
  auto staged = StagedExecutable::create(executable_);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  ASSERT_TRUE((*staged)->write("verified").has_value());
  write_file(sandbox_.path() / "swapped", "something else");
  // The rename puts a different file under the staged path, while the staged object was made for
  // the one it replaced. commit() must notice this, as it would otherwise install bytes that it
  // never wrote.
  fs::rename(sandbox_.path() / "swapped", (*staged)->path());
  auto committed = (*staged)->commit();
  ASSERT_FALSE(committed.has_value());
  EXPECT_EQ(committed.error(), "cannot install the update over " + executable_.string() + ": " +
                                   (*staged)->path().string() + " was replaced");
  // Only the executable is checked here, not the whole folder, so the test says nothing about what
  // becomes of the swapped-in file.
  EXPECT_EQ(read_file(executable_), old_binary);
}

TEST_F(InstallTest, TheInstalledFileStartsWhileTheStagedObjectIsStillHeld) {
  // The restart can come before the last holder lets go of the object: a descriptor still open
  // for writing would make the kernel refuse to start the new file.
  auto staged = StagedExecutable::create(executable_);
  ASSERT_TRUE(staged.has_value()) << staged.error();
  ASSERT_TRUE((*staged)->write("#!/bin/sh\necho new version\n").has_value());
  ASSERT_TRUE((*staged)->commit().has_value());
  // `staged` must stay in scope until the child has run, or the test would lose its point. The
  // start also proves that commit() made the file executable. A script will do as content, because
  // the check for an ELF file isn't part of write() or commit().
  const auto run = startup_test::run_child(executable_.string(), {});
  ASSERT_TRUE(run.spawn_error.empty()) << run.spawn_error;
  EXPECT_EQ(run.out, "new version\n");
}

}  // namespace
}  // namespace pelmora_desktop::host
