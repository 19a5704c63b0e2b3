/*
 * Runs run_upload_coordinator on files in a scratch folder, mostly with fake token, API, storage
 * and notifier services, and compares its results, events and service calls with what is expected.
 * The coordinator has two branches: it uploads each file by itself, or, with zip_enable set and
 * more than one path, packs all of them into one archive. In both, the sources are checked or
 * packed before the token is requested, so a run that accepts nothing is expected to make no token
 * call and send no event. Several tests use the fake token's on_call hook to act at that moment,
 * between check and transfer. Others rely on Linux itself, with symbolic links, permissions,
 * ownership and /proc, and some cases take effect only as root.
 */
#include "src/upload/coordinator.h"

#include <fcntl.h>
#include <grp.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "src/upload/s3.h"
#include "src/upload/zip_bundle.h"
#include "src/upload/zip_writer.h"
#include "tests/support/command.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/upload_service/upload_service.h"

namespace pelmora_desktop::upload {
namespace {

using runtime::Task;
using testing::FakeUploadServices;
using testing::run_task;
using testing::ScratchDir;

// The kinds of source the tests need. The first is an ordinary file with contents; the others each
// have one property that the per-file branch rejects.
enum class Make { File, Empty, Missing, Directory, Link, MissingParent };

// The name may contain a folder, as in "sub/a.txt", which gives two paths with the same file name.
struct PathSpec {
  std::string name;
  Make make = Make::File;
};

// Creates what `spec` asks for inside `dir` and returns the path handed to the coordinator.
std::filesystem::path make_path(const ScratchDir& dir, const PathSpec& spec) {
  // Everything offered for upload lies under "in", so a test can recognize the chosen files by
  // their parent folder.
  const auto path = dir.path() / "in" / spec.name;
  switch (spec.make) {
    case Make::File:
      return dir.write(std::filesystem::path("in") / spec.name, "contents of " + spec.name);
    case Make::Empty:
      return dir.write(std::filesystem::path("in") / spec.name, "");
    case Make::Missing:
      return path;
    case Make::Directory:
      std::filesystem::create_directories(path);
      return path;
    case Make::Link: {
      // The target lies outside "in" and has contents of its own, so a test can tell whether the
      // link was followed.
      const auto target = dir.write("targets/" + spec.name, "linked");
      // Only the target's folder has been filled so far; the link needs its own folder to exist
      // before it can be made.
      std::filesystem::create_directories(path.parent_path());
      std::filesystem::create_symlink(target, path);
      return path;
    }
    case Make::MissingParent:
      // A parent that is a file: Linux says ENOTDIR, which still means "not there".
      return dir.write("in/plain", "x") / spec.name;
  }
  // Each case above returns, so only a value outside the enumeration gets here.
  return path;
}

// What one path should give. Results keep the order of the paths, and a rejected path keeps its
// slot.
struct Expected {
  std::string name;
  std::string error;  // empty: succeeded
};

struct RunCase {
  std::string title;
  std::vector<PathSpec> paths;
  std::optional<std::string> file_name;
  bool zip_enable = false;
  std::optional<token::TokenError> token_error;
  std::vector<Expected> results;
  // The notifier's complete log in order. An empty list also means that no token may have been
  // requested.
  std::vector<std::string> events;
};

// The expected links are this prefix plus a number that counts successful uploads from 1.
constexpr const char* kShare = "https://share.pelmora.test/";

// The custom name replaces everything before the last dot: c.tar.gz as the third of three files
// named "report" becomes report-3.gz. The number is added whenever more than one path was given,
// but it counts accepted files only, so after a missing first path the next file is report-1. A
// rejected file keeps its own name.
TEST(RunUploadCoordinator, PerFileBranch) {
  const auto expired = token::TokenError::expired();
  // clang-format off
  const std::vector<RunCase> cases = {
      {"no path: nothing at all", {}, {}, false, {}, {}, {}},
      {"zip with one path uploads the file under the custom name",
       {{"photo.JPG"}}, "report", true, {},
       {{"report.JPG", ""}},
       {"progress 1", std::string("completed report.JPG ") + kShare + "1"}},
      {"every path rejected: no notification, no token",
       {{"gone.txt", Make::Missing}, {"dir", Make::Directory}, {"empty.txt", Make::Empty},
        {"link.txt", Make::Link}, {"sub.txt", Make::MissingParent}},
       "report", false, {},
       {{"gone.txt", "ファイルが見つかりません"}, {"dir", "ディレクトリはアップロードできません"},
        {"empty.txt", "空のファイルはアップロードできません"},
        {"link.txt", "シンボリックリンクはアップロードできません"},
        {"sub.txt", "ファイルが見つかりません"}},
       {}},
      {"an empty file in the middle",
       {{"a.txt"}, {"b.txt", Make::Empty}, {"c.txt"}}, {}, false, {},
       {{"a.txt", ""}, {"b.txt", "空のファイルはアップロードできません"}, {"c.txt", ""}},
       {"progress 2", std::string("completed a.txt ") + kShare + "1",
        std::string("completed c.txt ") + kShare + "2"}},
      {"several paths are numbered, extension from the last dot",
       {{"a.pdf"}, {"b"}, {"c.tar.gz"}}, "report", false, {},
       {{"report-1.pdf", ""}, {"report-2", ""}, {"report-3.gz", ""}},
       {"progress 3", std::string("completed report-1.pdf ") + kShare + "1",
        std::string("completed report-2 ") + kShare + "2",
        std::string("completed report-3.gz ") + kShare + "3"}},
      {"numbering counts accepted slots, the dashed form counts paths",
       {{"missing.txt", Make::Missing}, {"b.txt"}, {"c.txt"}}, "report", false, {},
       {{"missing.txt", "ファイルが見つかりません"}, {"report-1.txt", ""}, {"report-2.txt", ""}},
       {"progress 2", std::string("completed report-1.txt ") + kShare + "1",
        std::string("completed report-2.txt ") + kShare + "2"}},
      {"a name with an extension gets another", {{"a.pdf"}}, "report.pdf", false, {},
       {{"report.pdf.pdf", ""}}, {"progress 1", std::string("completed report.pdf.pdf ") + kShare + "1"}},
      {"empty custom name renames nothing", {{"a.pdf"}}, "", false, {},
       {{"a.pdf", ""}}, {"progress 1", std::string("completed a.pdf ") + kShare + "1"}},
      {"a name of spaces is a name", {{"a.pdf"}}, "  ", false, {},
       {{"  .pdf", ""}}, {"progress 1", std::string("completed   .pdf ") + kShare + "1"}},
      {"a leading dot or a trailing dot is no extension", {{".bashrc"}, {"notes."}}, "x", false, {},
       {{"x-1", ""}, {"x-2", ""}},
       {"progress 2", std::string("completed x-1 ") + kShare + "1",
        std::string("completed x-2 ") + kShare + "2"}},
      {"expired token fails every accepted file", {{"a.txt"}, {"gone", Make::Missing}, {"b.txt"}},
       {}, false, expired,
       {{"a.txt", "トークンの有効期限が切れました"}, {"gone", "ファイルが見つかりません"},
        {"b.txt", "トークンの有効期限が切れました"}},
       {"progress 2", "failed a.txt: トークンの有効期限が切れました",
        "failed b.txt: トークンの有効期限が切れました"}},
      {"signed out", {{"a.txt"}}, "renamed", false, token::TokenError::not_authenticated(),
       {{"renamed.txt", "ログインが必要です"}},
       {"progress 1", "failed renamed.txt: ログインが必要です"}},
      {"other token failure keeps its message", {{"a.txt"}}, {}, false,
       token::TokenError::other("token extraction timed out"),
       {{"a.txt", "token extraction timed out"}},
       {"progress 1", "failed a.txt: token extraction timed out"}},
  };
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    std::vector<std::filesystem::path> paths;
    for (const auto& spec : c.paths) paths.push_back(make_path(dir, spec));
    FakeUploadServices fakes;
    // Queues a failure only when the case wants one; without a queued answer the fake lets the
    // token request succeed.
    if (c.token_error) fakes.token->answers.push_back(std::unexpected(*c.token_error));
    UploadSettings settings;
    settings.file_name = c.file_name;
    settings.zip_enable = c.zip_enable;
    CoordinatorOptions options;
    // The folder is named but not created, so its absence at the end shows that no archive was
    // attempted.
    options.temp_root = dir.path() / "tmp";

    auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
      co_return co_await run_upload_coordinator(paths, settings, fakes.bundle(), options);
    });
    ASSERT_TRUE(results.has_value());
    // Must be fatal, because the loop below indexes both lists with the same number.
    ASSERT_EQ(results->size(), c.results.size());
    // Moves on only for successes, so rejected files leave no gap in the link numbers: with an
    // empty b.txt between them, a.txt gets link 1 and c.txt link 2.
    std::size_t uploaded = 0;
    std::vector<std::string> presigned_names;
    for (std::size_t i = 0; i < c.results.size(); ++i) {
      SCOPED_TRACE(c.results[i].name);
      const auto& got = (*results)[i];
      EXPECT_EQ(got.name, c.results[i].name);
      if (c.results[i].error.empty()) {
        ++uploaded;
        EXPECT_EQ(got.share_url, kShare + std::to_string(uploaded));
        EXPECT_FALSE(got.error.has_value());
        presigned_names.push_back(got.name);
      } else {
        EXPECT_EQ(got.share_url, std::nullopt);
        // A token failure reaches each accepted file as a validation error with the token error's
        // text, just like a failed check of the file.
        EXPECT_EQ(got.error, UploadError::validation_error(c.results[i].error));
      }
    }
    EXPECT_EQ(fakes.notifier->events(), c.events);

    std::vector<std::string> sent_names;
    for (const auto& call : fakes.api->presign_calls())
      sent_names.push_back(call.request.file_name);
    // Presign is called once for each uploaded file, in order and with the final name. Rejected
    // files, and all files when the token fails, must not appear here.
    EXPECT_EQ(sent_names, presigned_names);
    // The transfers read the chosen files themselves, never a renamed copy.
    for (const auto& call : fakes.s3->calls())
      EXPECT_TRUE(call.path.parent_path() == dir.path() / "in");

    // An accepted file always leads to a progress event, so the event list tells whether a token
    // was needed. One token serves the whole run, however many files it has.
    const bool any_accepted = c.events.size() > 0;
    EXPECT_EQ(fakes.token->calls(), any_accepted ? 1 : 0);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "tmp")) << "the per-file branch made a ZIP";
  }
}

// The coordinator's verdict on a file without read permission and on one behind a folder that
// cannot be entered, made by the calling user in `dir`, as one line per result and event.
std::string unreadable_outcome(const std::filesystem::path& dir) {
  // The verdict is returned as text and not checked here, because this may run in a forked child
  // whose test failures the parent would not see.
  const auto locked = dir / "locked.txt";
  // The temporary stream is closed at the end of this statement, so the contents are written
  // before the permissions are taken away.
  std::ofstream(locked) << "secret";
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  const auto hidden_dir = dir / "closed";
  std::filesystem::create_directory(hidden_dir);
  std::ofstream(hidden_dir / "inside.txt") << "x";
  // Read without execute permission allows listing the folder but not reaching anything in it, so
  // even asking for the file's status fails. That must be reported as unreadable and not as
  // missing.
  std::filesystem::permissions(hidden_dir, std::filesystem::perms::owner_read);
  FakeUploadServices fakes;
  auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
    // The path list and the settings are temporaries that are gone before the next statement
    // awaits the task, so this also needs the run to own its inputs.
    auto task = run_upload_coordinator({locked, hidden_dir / "inside.txt"}, UploadSettings{},
                                       fakes.bundle());
    co_return co_await std::move(task);
  });
  std::string outcome;
  // A run that gave no results produces no lines, which then differ from the expected text.
  for (const auto& r : results.value_or(std::vector<UploadFileResult>{})) {
    outcome += r.name + " " + (r.error ? upload_error_diagnostic(*r.error) : "uploaded") + "\n";
  }
  // No event is expected, so any line added here makes the comparison fail.
  for (const auto& event : fakes.notifier->events()) outcome += "event " + event + "\n";
  return outcome;
}

// As root (CI) the body runs in a forked child that has become an ordinary user (uid and gid
// 65534) on a folder that user owns: permissions do not bind root. Forked, not executed again:
// the build folder may be out of that user's reach.
TEST(RunUploadCoordinator, UnreadableFileIsRejectedBeforeUpload) {
  const std::string expected =
      "locked.txt ValidationError(\"ファイルを読み取れません\")\n"
      "inside.txt ValidationError(\"ファイルを読み取れません\")\n";
  ScratchDir dir;
  if (::geteuid() != 0) {
    EXPECT_EQ(unreadable_outcome(dir.path()), expected);
    return;
  }
  // The child starts the runtime's threads afresh; threads of this process would not follow it.
  std::size_t threads = 0;
  // The kernel lists one entry here for each thread of the process, so a count of 1 means that
  // only the calling thread exists.
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++threads;
  }
  if (threads != 1) GTEST_SKIP() << "this process already runs threads: run this test on its own";
  constexpr uid_t nobody = 65534;
  // The child creates its files in this folder after it has given up root, so the folder has to
  // belong to that user first.
  ASSERT_EQ(::chown(dir.path().c_str(), nobody, nobody), 0);
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child must never return into the test framework. It leaves through _exit, which runs no
  // destructors or exit handlers, so its copy of `dir` does not delete the folder and no second
  // test report is written.
  if (child == 0) {
    ::close(pipe_ends[0]);
    // Sent when any step below fails, so the parent's comparison shows the reason.
    std::string outcome = "could not become uid 65534\n";
    // The user id changes last: once the process is no longer root, it may not change its groups
    // any more. The ids are then read back before the check is run.
    if (::setgroups(0, nullptr) == 0 && ::setgid(nobody) == 0 && ::setuid(nobody) == 0 &&
        ::geteuid() == nobody && ::getegid() == nobody) {
      outcome = unreadable_outcome(dir.path());
    }
    // write may take fewer bytes than it was offered, so the loop drops what was taken and sends
    // the rest.
    for (std::string_view rest = outcome; !rest.empty();) {
      const auto n = ::write(pipe_ends[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string outcome;
  char buffer[4096];
  // Reading ends only when no write end of the pipe is open, which is why the parent closed its
  // own just before. It also has to come before waitpid: a child blocked on a full pipe would
  // never exit.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) outcome.append(buffer, n);
  ::close(pipe_ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Separates a child that crashed from one that ended normally with a wrong verdict.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(outcome, expected);
}

// The check looked at a plain file; by the time of its upload the path leads to another file:
// the file itself was swapped for a link, or a folder above it was. Nothing of the other file may
// leave.
TEST(RunUploadCoordinator, APathSwappedAfterItsCheckSendsNothingOfAnotherFile) {
  struct Case {
    std::string title;
    std::string chosen;  // under the scratch folder
    // Swaps the path for a way to `private_file` once the checks are done.
    std::function<void(const std::filesystem::path& chosen,
                       const std::filesystem::path& private_file)>
        swap;
    // The end of the expected message; the part before it names the chosen path.
    std::string cause;
  };
  // The first case makes the last part of the path a link, which Linux refuses with this text when
  // a file is opened without following links. In the second case the last part is an ordinary file
  // and only a folder above it is a link, so the opened file itself has to be compared with the
  // one that was checked.
  const std::vector<Case> cases = {
      {"the file itself", "in/report.pdf",
       [](const auto& chosen, const auto& private_file) {
         std::filesystem::remove(chosen);
         std::filesystem::create_symlink(private_file, chosen);
       },
       "Too many levels of symbolic links"},
      {"its parent folder", "in/dir/report.pdf",
       [](const auto& chosen, const auto& private_file) {
         const auto folder = chosen.parent_path();
         std::filesystem::rename(folder, folder.string() + ".moved");
         // Puts the other file under the chosen name, so that the swapped path still leads to an
         // existing plain file.
         std::filesystem::copy_file(private_file, private_file.parent_path() / "report.pdf");
         std::filesystem::create_directory_symlink(private_file.parent_path(), folder);
       },
       "the path no longer names the file that was checked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    auto storage = test_support::UploadServiceStandIn::start("127.0.0.12");
    ASSERT_NE(storage, nullptr);
    storage->answer("PUT", "/o?sig=1", test_support::reply(200));
    // Uses the real uploader and a local storage server in place of the fake, because what is
    // tested happens when the uploader opens the file.
    auto uploader = PresignedS3Uploader::create();
    ASSERT_TRUE(uploader.has_value());
    const auto chosen = dir.write(c.chosen, "the checked file");
    const auto private_file = dir.write("private/shadow", "root:private-hash");
    FakeUploadServices fakes;
    // The presigned URL points at the local storage server, so a request made by mistake would be
    // recorded there.
    fakes.api->presign_answers.push_back(PreSignedResponse{
        "ext-1", "report.pdf", "https://share/1", "https://d/1", storage->base_url() + "/o?sig=1",
        std::nullopt, std::nullopt, std::nullopt});
    // The token is requested after the files were checked and before they are opened for transfer,
    // which makes this call the moment to swap the path.
    fakes.token->on_call = [&] { c.swap(chosen, private_file); };
    UploadServices services{fakes.token, fakes.api, *uploader, fakes.notifier};
    auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
      auto task = run_upload_coordinator({chosen}, UploadSettings{}, services);
      co_return co_await std::move(task);
    });
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    // The error names the path the user chose, not the place where the link leads.
    EXPECT_EQ((*results)[0].error,
              UploadError::file_read_error("failed to open " + chosen.string() + ": " + c.cause));
    // Not even a request with an empty body may be sent: the file has to be opened and compared
    // before the connection is used.
    EXPECT_TRUE(storage->requests().empty());
  }
}

// Unpacks what the fake storage received.
std::vector<std::pair<std::string, std::string>> unpack(const std::string& bytes,
                                                        const ScratchDir& dir) {
  // The ZIP reader opens a path, so the bytes go to a file first. Another call with the same
  // folder uses the same name again.
  const auto copy = dir.write("received.zip", bytes);
  std::vector<std::pair<std::string, std::string>> entries;
  unzFile zip = unzOpen64(copy.c_str());
  // Bytes that are no archive give an empty list, which the callers' checks on the entries then
  // reject.
  if (zip == nullptr) return entries;
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    // Starts as zeros, and the names in these tests are far shorter than the buffer, so the text
    // is always terminated.
    char name[256] = {};
    unzGetCurrentFileInfo64(zip, nullptr, name, sizeof name, nullptr, 0, nullptr, 0);
    std::string contents;
    // An entry that cannot be opened still appears in the list, with empty contents.
    if (unzOpenCurrentFile(zip) == UNZ_OK) {
      char buffer[4096];
      int n = 0;
      while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0) contents.append(buffer, n);
      unzCloseCurrentFile(zip);
    }
    entries.emplace_back(name, contents);
  }
  unzClose(zip);
  return entries;
}

// This user's run folders in `temp_root`.
std::vector<std::filesystem::path> run_folders(const std::filesystem::path& temp_root) {
  std::vector<std::filesystem::path> found;
  std::error_code ignored;
  // With an error code the iterator does not throw for a folder that is missing but starts at its
  // end. Runs that fail early may never have created temp_root.
  for (const auto& entry : std::filesystem::directory_iterator(temp_root, ignored)) {
    // Goes by the name alone, so a file or link with the prefix is found as well as a folder.
    if (entry.path().filename().native().starts_with(zip_run_folder_prefix())) {
      found.push_back(entry.path());
    }
  }
  return found;
}

// One archive run. An empty `entries` means that nothing may reach storage; a failed upload still
// lists them, since the archive had been made by then. "{in}" in `error` stands for the folder of
// the sources.
struct ZipCase {
  std::string title;
  std::vector<PathSpec> paths;
  std::string zip_file_name;
  std::optional<token::TokenError> token_error;
  std::optional<UploadError> transfer_error;
  std::string result_name;
  std::string error;  // empty: succeeded; else the error's diagnostic text
  std::vector<std::string> events;
  std::vector<std::string> entries;  // uploaded archive's entry names
};

// The archive is all or nothing: there is one result, named after the archive, and one bad source
// fails it. Packing errors come before the token request and the first event, while token and
// transfer errors come after "progress 1". Empty files and links, which the per-file branch
// rejects, are packed here.
TEST(RunUploadCoordinator, ZipBranch) {
  const auto s3_fail =
      UploadError::s3_upload_failed("upload failed with status 500 Internal Server Error");
  // clang-format off
  const std::vector<ZipCase> cases = {
      {"empty archive name", {{"a.txt"}, {"b.png"}}, "", {}, {}, "archive.zip", "",
       {"progress 1", std::string("completed archive.zip ") + kShare + "1"}, {"a.txt", "b.png"}},
      {"named archive", {{"a.txt"}, {"b.png"}, {"c.txt"}}, "photos", {}, {}, "photos.zip", "",
       {"progress 1", std::string("completed photos.zip ") + kShare + "1"},
       {"a.txt", "b.png", "c.txt"}},
      {"a name with separators stays a name", {{"a.txt"}, {"b.txt"}}, "../../evil", {}, {},
       "../../evil.zip", "",
       {"progress 1", std::string("completed ../../evil.zip ") + kShare + "1"}, {"a.txt", "b.txt"}},
      {"an empty file and a link are packed", {{"e.txt", Make::Empty}, {"l.txt", Make::Link}}, "",
       {}, {}, "archive.zip", "",
       {"progress 1", std::string("completed archive.zip ") + kShare + "1"}, {"e.txt", "l.txt"}},
      {"same file name from two folders", {{"a.txt"}, {"sub/a.txt"}}, "", {}, {}, "archive.zip",
       "ValidationError(\"ZIPエントリ追加に失敗: invalid Zip archive: Duplicate filename\")", {}, {}},
      {"a directory fails the archive", {{"a.txt"}, {"dir", Make::Directory}}, "", {}, {},
       "archive.zip", "FileReadError(\"{in}/dir: Is a directory\")", {}, {}},
      {"a missing file fails the archive", {{"a.txt"}, {"gone.txt", Make::Missing}}, "x", {}, {},
       "x.zip", "FileReadError(\"{in}/gone.txt: No such file or directory\")", {}, {}},
      {"no token", {{"a.txt"}, {"b.txt"}}, "", token::TokenError::expired(), {}, "archive.zip",
       "ValidationError(\"トークンの有効期限が切れました\")",
       {"progress 1", "failed archive.zip: トークンの有効期限が切れました"}, {}},
      {"upload failure", {{"a.txt"}, {"b.txt"}}, "", {}, s3_fail, "archive.zip",
       upload_error_diagnostic(s3_fail), {"progress 1", "failed archive.zip: " + s3_fail.message},
       {"a.txt", "b.txt"}},
  };
  // clang-format on

  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ScratchDir dir;
    std::vector<std::filesystem::path> paths;
    for (const auto& spec : c.paths) paths.push_back(make_path(dir, spec));
    FakeUploadServices fakes;
    if (c.token_error) fakes.token->answers.push_back(std::unexpected(*c.token_error));
    // Makes the fake storage fail the transfer; as the entries are still checked below, it has to
    // record the archive even then.
    if (c.transfer_error) fakes.s3->answers.push_back(std::unexpected(*c.transfer_error));
    UploadSettings settings;
    settings.zip_enable = true;
    settings.zip_file_name = c.zip_file_name;
    // Set to show that the custom name has no effect here: the result's name comes from
    // zip_file_name, or is archive.zip when that is empty.
    settings.file_name = "never-used";
    CoordinatorOptions options;
    options.temp_root = dir.path() / "tmp";

    auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
      co_return co_await run_upload_coordinator(paths, settings, fakes.bundle(), options);
    });
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    const auto& result = results->front();
    EXPECT_EQ(result.name, c.result_name);
    std::string error = c.error;
    // The scratch folder's path is known only now, so the four characters of the marker are
    // replaced by it.
    if (auto at = error.find("{in}"); at != std::string::npos) {
      error.replace(at, 4, (dir.path() / "in").string());
    }
    if (error.empty()) {
      // googletest evaluates the streamed text only when the expectation fails, so the error is
      // read only when there is one.
      EXPECT_FALSE(result.error.has_value()) << upload_error_diagnostic(*result.error);
      EXPECT_EQ(result.share_url, std::string(kShare) + "1");
    } else {
      ASSERT_TRUE(result.error.has_value());
      EXPECT_EQ(upload_error_diagnostic(*result.error), error);
      EXPECT_EQ(result.share_url, std::nullopt);
    }
    EXPECT_EQ(fakes.notifier->events(), c.events);

    const auto transfers = fakes.s3->calls();
    if (c.entries.empty()) {
      EXPECT_TRUE(transfers.empty());
    } else {
      ASSERT_EQ(transfers.size(), 1u);
      ASSERT_EQ(fakes.api->presign_calls().size(), 1u);
      // The service gets the archive's full name, even one with separators such as ../../evil.zip;
      // the name on disk does not depend on it.
      EXPECT_EQ(fakes.api->presign_calls()[0].request.file_name, c.result_name);
      // On disk the archive has a fixed name inside a run folder of its own.
      EXPECT_EQ(transfers[0].path.filename(), "archive.zip");
      // The archive lies exactly one folder below temp_root.
      EXPECT_EQ(transfers[0].path.parent_path().parent_path(), options.temp_root);
      EXPECT_TRUE(
          transfers[0].path.parent_path().filename().native().starts_with(zip_run_folder_prefix()))
          << transfers[0].path;
      // The fake has to read the archive during the transfer, because the file is gone when the
      // run returns.
      ASSERT_TRUE(transfers[0].contents.has_value());
      const auto entries = unpack(*transfers[0].contents, dir);
      std::vector<std::string> names;
      for (const auto& [name, contents] : entries) {
        names.push_back(name);
        const bool linked = name == "l.txt";
        const bool empty = name == "e.txt";
        // A link is packed with its target's contents, "linked", under the link's own name.
        EXPECT_EQ(contents, linked ? "linked" : empty ? "" : "contents of " + name) << name;
      }
      EXPECT_EQ(names, c.entries);
    }

    // Whatever happened, the run folder and its archive are gone.
    EXPECT_TRUE(run_folders(options.temp_root).empty());
    // Taken as a path from temp_root/<run folder>, ../../evil.zip would end up here, beside
    // temp_root. The next line covers one level less.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "evil.zip"));
    EXPECT_FALSE(std::filesystem::exists(options.temp_root / "evil.zip"));
    // An archive that could not be packed sends no event and must not use a token either.
    EXPECT_EQ(fakes.token->calls(), c.events.empty() ? 0 : 1);
  }
}

// The temporary directory is shared by every user: what another user put there, under the names
// this program uses or used, neither stops a ZIP upload nor receives its files.
TEST(RunUploadCoordinator, ZipUploadsAreNotStoppedByWhatOthersPlantInTheTemporaryDirectory) {
  struct Case {
    std::string title;
    // Plants under `name` in the temporary directory; false when this user cannot plant it.
    bool (*plant)(const std::filesystem::path& at, const std::filesystem::path& elsewhere);
  };
  const std::vector<Case> cases = {
      {"a link to another folder",
       [](const auto& at, const auto& elsewhere) {
         std::filesystem::create_symlink(elsewhere, at);
         return true;
       }},
      {"a plain file",
       [](const auto& at, const auto&) {
         std::FILE* f = std::fopen(at.c_str(), "w");
         if (f != nullptr) std::fclose(f);
         return f != nullptr;
       }},
      {"a folder of another user",
       [](const auto& at, const auto&) {
         if (::geteuid() != 0) return false;  // only root can give a folder away
         std::filesystem::create_directory(at);
         return ::chown(at.c_str(), 65534, 65534) == 0;
       }},
  };
  const std::string uid = std::to_string(::geteuid());
  // The fixed folder name of earlier versions, and names that look like run folders.
  const std::vector<std::string> names = {"pelmora-zip-" + uid, zip_run_folder_prefix(),
                                          zip_run_folder_prefix() + "AAAAAA"};
  // Tries each kind of obstacle under each name, in a new scratch folder each time so that nothing
  // carries over.
  for (const auto& c : cases) {
    for (const auto& name : names) {
      SCOPED_TRACE(c.title + " named " + name);
      ScratchDir dir;
      const auto temp_root = dir.path() / "tmp";
      const auto elsewhere = dir.path() / "elsewhere";
      std::filesystem::create_directories(temp_root);
      std::filesystem::create_directories(elsewhere);
      // Passes over a combination that this user cannot set up, such as giving a folder away
      // without being root.
      if (!c.plant(temp_root / name, elsewhere)) continue;
      std::vector<std::filesystem::path> paths = {dir.write("a.txt", "a"), dir.write("b.txt", "b")};
      FakeUploadServices fakes;
      // Between the writing and the upload: the archive's folder is private to this user.
      std::filesystem::perms folder_perms{};
      // When the token is requested the archive is complete and its folder still exists. The
      // planted entry may carry the prefix too, so it is skipped by name. If no run folder is
      // found, folder_perms stays empty and the check below fails.
      fakes.token->on_call = [&] {
        for (const auto& folder : run_folders(temp_root)) {
          if (folder.filename() != name)
            folder_perms = std::filesystem::status(folder).permissions();
        }
      };
      UploadSettings settings;
      settings.zip_enable = true;
      CoordinatorOptions options;
      options.temp_root = temp_root;

      auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
        co_return co_await run_upload_coordinator(paths, settings, fakes.bundle(), options);
      });
      ASSERT_TRUE(results.has_value());
      ASSERT_EQ(results->size(), 1u);
      EXPECT_TRUE(results->front().succeeded()) << upload_error_diagnostic(*results->front().error);
      // The mask keeps the nine permission bits, and the result must be 0700: everything for the
      // owner, nothing for the group or others.
      EXPECT_EQ(folder_perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
      EXPECT_TRUE(std::filesystem::is_empty(elsewhere)) << "files were written through the link";
      // symlink_status looks at the planted entry itself; a plain exists on a link would answer
      // for its target.
      EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(temp_root / name)))
          << "what another user planted was removed";
    }
  }
}

// A temporary directory that cannot be made fails the run with the folder step's text.
TEST(RunUploadCoordinator, ARunFolderThatCannotBeMadeFailsTheArchive) {
  ScratchDir dir;
  FakeUploadServices fakes;
  UploadSettings settings;
  settings.zip_enable = true;
  CoordinatorOptions options;
  // A folder cannot be created below a plain file. That holds for root as well, whom missing
  // permissions would not stop.
  options.temp_root = dir.write("plain", "x") / "tmp";
  const std::vector<std::filesystem::path> paths = {dir.write("a.txt", "a"),
                                                    dir.write("b.txt", "b")};
  auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
    co_return co_await run_upload_coordinator(paths, settings, fakes.bundle(), options);
  });
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  // The failure still gives one result under the archive's name, so the caller has something to
  // show.
  EXPECT_EQ(results->front().name, "archive.zip");
  EXPECT_EQ(results->front().error,
            UploadError::validation_error("ZIPの一時ディレクトリ作成に失敗: Not a directory"));
  EXPECT_TRUE(fakes.notifier->events().empty());
  EXPECT_EQ(fakes.token->calls(), 0);
}

// Checks an archive with Info-ZIP's reader (every entry inflated, every CRC compared) and returns
// its listing as that reader sees it: name and size of each entry, one per line.
std::string checked_by_unzip(const std::filesystem::path& archive) {
  // The single quotes protect spaces from the shell; the path itself must not contain a single
  // quote.
  const std::string quoted = "'" + archive.string() + "'";
  // Compares the full output with stderr included, so a mere warning from the tool fails the check
  // too.
  EXPECT_EQ(pelmora_desktop::testing::command_output("unzip -tq " + quoted + " 2>&1"),
            "No errors detected in compressed data of " + archive.string() + ".\n");
  // Lines for entries have ten fields and the summary lines fewer, so the filter keeps entries
  // only. Field 10 is the name and field 4 the uncompressed size; a name with a space would be cut
  // at it.
  return pelmora_desktop::testing::command_output("unzip -Zl " + quoted +
                                                  " | awk 'NF >= 10 {print $10, $4}'");
}

std::filesystem::path sparse_file(const ScratchDir& dir, const std::string& name,
                                  std::uintmax_t size) {
  // Starts as an empty file and is then extended, so reading it gives zeros over its whole length.
  const auto path = dir.write(name, "");
  std::filesystem::resize_file(path, size);  // no blocks on disk
  return path;
}

// Without the large-file option an entry holds at most 0xFFFFFFFE bytes (0xFFFFFFFF in a size
// field sends readers to a large-file record that is not there) and an archive at most 65535
// entries. What would need more is refused before it is written; nothing is notified or sent.
// The entry-count and entry-size cases are two tests, so that the two long runs go side by side.
struct ArchiveLimitCase {
  std::string title;
  std::vector<std::filesystem::path> paths;
  std::string error;  // empty: the archive is made and uploaded
  // The text expected from checked_by_unzip. When it is empty, only the number of entries is
  // compared with the number of paths.
  std::string listing;
};

// The cases share one scratch folder, so the large sets of sources are created once by the caller.
// A fatal failure leaves only this function, and with it the remaining cases.
void expect_archive_limits(const ScratchDir& dir, const std::vector<ArchiveLimitCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    FakeUploadServices fakes;
    UploadSettings settings;
    settings.zip_enable = true;
    CoordinatorOptions options;
    options.temp_root = dir.path() / "tmp";
    // 65,535 entries take minutes under the sanitizers on a busy machine.
    auto results = run_task(
        [&]() -> Task<std::vector<UploadFileResult>> {
          auto task = run_upload_coordinator(c.paths, settings, fakes.bundle(), options);
          co_return co_await std::move(task);
        },
        std::chrono::minutes(4));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    if (c.error.empty()) {
      EXPECT_TRUE(results->front().succeeded());
      ASSERT_EQ(fakes.s3->calls().size(), 1u);
      // The archive in the run folder is already gone, so the check works on the bytes that the
      // fake storage kept.
      const auto archive = dir.write("received.zip", *fakes.s3->calls()[0].contents);
      const std::string listing = checked_by_unzip(archive);
      if (c.listing.empty()) {
        // The listing has one line for each entry, so its line breaks are the entry count.
        EXPECT_EQ(std::count(listing.begin(), listing.end(), '\n'),
                  static_cast<std::ptrdiff_t>(c.paths.size()));
      } else {
        EXPECT_EQ(listing, c.listing);
      }
    } else {
      // A refusal shows up in the single result, before any event, token request or transfer.
      EXPECT_EQ(results->front().error, UploadError::validation_error(c.error));
      EXPECT_TRUE(fakes.notifier->events().empty());
      EXPECT_TRUE(fakes.s3->calls().empty());
      EXPECT_EQ(fakes.token->calls(), 0);
    }
    // No archive is left, refused or not.
    EXPECT_TRUE(run_folders(options.temp_root).empty());
  }
}

TEST(RunUploadCoordinator, AnArchiveOfMoreThan65535EntriesIsRefusedBeforeItIsWritten) {
  ScratchDir dir;
  std::vector<std::filesystem::path> many;
  std::filesystem::create_directories(dir.path() / "many");
  for (int i = 0; i < 65536; ++i) {
    // Five digits with leading zeros, f00000 to f65535, give each file its own name; the archive
    // refuses duplicates.
    many.push_back(dir.path() / "many" / fmt::format("f{:05}", i));
    // The temporary stream creates the empty file and closes it at once, so the loop does not pile
    // up open descriptors.
    std::ofstream{many.back()};
  }
  // The second list leaves out the last path: 65,536 - 1 = 65,535 entries, the most that are
  // accepted.
  expect_archive_limits(
      dir, {
               {"65,536 empty files", many,
                "ZIP書き込みに失敗: unsupported Zip archive: more than 65535 entries", ""},
               {"65,535 files pass", {many.begin(), many.end() - 1}, "", ""},
           });
}

TEST(RunUploadCoordinator, AnEntryOf4GiBOrMoreIsRefusedBeforeItIsWritten) {
  ScratchDir dir;
  // The shift is done in uintmax_t because shifting a 32-bit 1 by 32 is undefined.
  constexpr std::uintmax_t k4GiB = std::uintmax_t{1} << 32;
  const auto small = dir.write("small.txt", "ab");
  // Tries the sizes on both sides of the limit: 4294967296 and 4294967295 are refused, 4294967294
  // passes. In the last case the sizes add up to 4294967294 + 2 = 2^32, which no longer fits in 32
  // bits, and the archive must still be readable.
  expect_archive_limits(dir, {
                                 {"an entry of 2^32 bytes",
                                  {small, sparse_file(dir, "4g.bin", k4GiB)},
                                  "ZIP書き込みに失敗: Large file option has not been set",
                                  ""},
                                 {"an entry of 2^32-1 bytes",
                                  {small, sparse_file(dir, "4g-1.bin", k4GiB - 1)},
                                  "ZIP書き込みに失敗: Large file option has not been set",
                                  ""},
                                 // Together the sources pass 4 GiB; the limit is per entry.
                                 {"an entry of 2^32-2 bytes and another",
                                  {sparse_file(dir, "4g-2.bin", k4GiB - 2), small},
                                  "",
                                  "4g-2.bin 4294967294\nsmall.txt 2\n"},
                             });
}

// The descriptor that was opened says how long the source is and when it was last changed; a
// source changed while it is read, cut short or in place at the same size, fails the archive,
// which is removed, and nothing goes out. Left alone, the same source goes out whole.
TEST(RunUploadCoordinator, AZipSourceChangedWhileItIsReadFailsTheArchive) {
  // A source changed while it is read must be long to read; one left alone need not be.
  static constexpr std::uintmax_t kLong = std::uintmax_t{256} << 20;
  // One MiB: the part at the end of the big source that holds written data and that the in-place
  // changes overwrite.
  static constexpr std::size_t kDataBytes = 1 << 20;
  struct Case {
    std::string name;
    std::uintmax_t size;
    // A null function marks the case in which the source is left alone and the upload must
    // succeed.
    std::function<void(const std::filesystem::path& big)> change;
  };
  // Changes the big source's data, at its end, keeping its size.
  const auto in_place = [](const std::filesystem::path& big, auto&& step) {
    const auto size = std::filesystem::file_size(big);
    // Opened without truncation, so the file keeps its length and only the bytes written by `step`
    // change.
    const int fd = ::open(big.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    step(fd, static_cast<off_t>(size - kDataBytes));
    ::close(fd);
    // Confirms that the length is the same as before, so the coordinator cannot notice this change
    // by size.
    EXPECT_EQ(std::filesystem::file_size(big), size);
  };
  // Covers a source cut from 256 MiB to 4 KiB and two changes that keep its size. With those two,
  // a comparison of lengths alone would let a mixed archive through.
  const std::vector<Case> cases = {
      {"left alone", 8 * kDataBytes, nullptr},
      {"cut short", kLong, [](const auto& big) { std::filesystem::resize_file(big, 4096); }},
      {"rewritten at the same size", kLong,
       [&](const auto& big) {
         in_place(big, [](int fd, off_t data) {
           const std::string other(kDataBytes, 'b');
           ASSERT_EQ(::pwrite(fd, other.data(), other.size(), data),
                     static_cast<ssize_t>(other.size()));
         });
       }},
      {"a hole punched", kLong,
       [&](const auto& big) {
         in_place(big, [](int fd, off_t data) {
           // The punched range reads as zeros afterwards although nothing is written to it, and
           // KEEP_SIZE leaves the length alone.
           ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, data, kDataBytes),
                     0);
         });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto small = dir.write("in/a.txt", "a");
    // Long to read, with blocks on disk for its last MiB only; last written an hour ago, so that
    // a change in the same clock tick as its making still moves its modification time.
    const auto big = dir.write("in/big.bin", "");
    // First extends the file without data, then appends the last MiB: 255 MiB + 1 MiB = 256 MiB
    // for the long source, 7 + 1 = 8 MiB for the one left alone.
    std::filesystem::resize_file(big, c.size - kDataBytes);
    std::ofstream(big, std::ios::binary | std::ios::app) << std::string(kDataBytes, 'a');
    std::filesystem::last_write_time(
        big, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    FakeUploadServices fakes;
    UploadSettings settings;
    settings.zip_enable = true;
    CoordinatorOptions options;
    options.temp_root = dir.path() / "tmp";
    const std::vector<std::filesystem::path> paths = {small, big};
    // Started without waiting for it, because this thread has to change the file while the run is
    // reading it.
    auto handle = runtime::spawn([&]() -> Task<std::vector<UploadFileResult>> {
      co_return co_await run_upload_coordinator(paths, settings, fakes.bundle(), options);
    });
    // Once the writer has read into the big source, change it.
    bool changed = !c.change;
    // A limit for the watch, in case the run never opens the source.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Also stops when the run ends, since there is nothing left to disturb then. In the case
    // without a change the loop is not entered at all.
    while (!changed && !handle.finished() && std::chrono::steady_clock::now() < until) {
      std::error_code ignored;
      // The runtime's threads belong to this process, so the file they have open is listed among
      // its own descriptors.
      for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ignored)) {
        // Each entry is a link to the open file. A descriptor closed in the meantime gives an
        // error and an empty path, which does not match.
        if (std::filesystem::read_symlink(fd.path(), ignored) != big) continue;
        std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
        std::string key;
        long long position = 0;
        // The kernel's first line here is "pos:" followed by the read offset. An offset above zero
        // shows that reading has begun, so the change falls in the middle of it.
        if (info >> key >> position && key == "pos:" && position > 0) {
          c.change(big);
          changed = true;
          break;
        }
      }
    }
    // Without the change the checks below would judge an undisturbed run, so the test stops here.
    ASSERT_TRUE(changed) << "the big source was never seen being read";
    auto results = testing::wait_for(handle);
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), 1u);
    EXPECT_TRUE(run_folders(options.temp_root).empty());
    if (!c.change) {
      EXPECT_FALSE(results->front().error.has_value())
          << upload_error_diagnostic(*results->front().error);
      const auto transfers = fakes.s3->calls();
      ASSERT_EQ(transfers.size(), 1u);
      ASSERT_TRUE(transfers[0].contents.has_value());
      // Info-ZIP's reader checks every CRC and gives the big entry back byte for byte.
      const auto archive = dir.write("received.zip", *transfers[0].contents);
      const std::string quoted = "'" + archive.string() + "'";
      EXPECT_EQ(pelmora_desktop::testing::command_output("unzip -tq " + quoted + " 2>&1"),
                "No errors detected in compressed data of " + archive.string() + ".\n");
      // cmp prints nothing when the unpacked bytes equal the source, and only then does echo run,
      // so the exact output "same" proves both steps.
      EXPECT_EQ(pelmora_desktop::testing::command_output(
                    "unzip -p " + quoted + " big.bin | cmp - '" + big.string() + "' && echo same"),
                "same\n");
      continue;
    }
    // The three kinds of change give the same error, which names the source and not the archive.
    EXPECT_EQ(results->front().error,
              UploadError::file_read_error(big.string() + ": the file changed while it was read"));
    EXPECT_TRUE(fakes.notifier->events().empty());
    EXPECT_TRUE(fakes.s3->calls().empty());
  }
}

// Run folders that a process left when it ended mid-upload go at the next ZIP run once they are a
// day old; nothing else in the parent is touched, and no link is followed.
TEST(RunUploadCoordinator, RunFoldersLeftADayAgoAreRemoved) {
  ScratchDir dir;
  const auto temp_root = dir.path() / "tmp";
  const std::string prefix = zip_run_folder_prefix();
  const auto outside = dir.write("outside/kept.txt", "not ours to remove");
  // Creates the folder with an archive in it and only then sets its age, because adding a file to
  // a folder updates the folder's modification time.
  auto make_folder = [&](const std::string& name, std::chrono::hours age) {
    dir.write(std::filesystem::relative(temp_root / name / "archive.zip", dir.path()), "old");
    std::filesystem::last_write_time(temp_root / name,
                                     std::filesystem::file_time_type::clock::now() - age);
  };
  // The two ages lie an hour on either side of the one-day limit: 25 hours goes, 23 hours stays.
  make_folder(prefix + "old123", std::chrono::hours(25));
  make_folder(prefix + "new456", std::chrono::hours(23));
  // Old enough to go, but without the prefix, so it must stay.
  make_folder("notes-old", std::chrono::hours(48));
  // The link's target is two days old, so a cleanup that followed the link would find a folder old
  // enough to remove.
  std::filesystem::last_write_time(
      outside.parent_path(),
      std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  std::filesystem::create_directory_symlink(outside.parent_path(), temp_root / (prefix + "link"));
  const bool as_root = ::geteuid() == 0;  // only root can give a folder away
  if (as_root) {
    make_folder(prefix + "other1", std::chrono::hours(48));
    // Changing the owner does not touch the modification time, so the folder still counts as two
    // days old and only its owner protects it.
    ASSERT_EQ(::chown((temp_root / (prefix + "other1")).c_str(), 65534, 65534), 0);
  }

  FakeUploadServices fakes;
  UploadSettings settings;
  settings.zip_enable = true;
  CoordinatorOptions options;
  options.temp_root = temp_root;
  // Two files are needed: a single path would take the per-file branch even with zip_enable set,
  // and that branch makes no run folder.
  const std::vector<std::filesystem::path> paths = {dir.write("a.txt", "a"),
                                                    dir.write("b.txt", "b")};
  auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
    co_return co_await run_upload_coordinator(paths, settings, fakes.bundle(), options);
  });
  ASSERT_TRUE(results.has_value());
  EXPECT_TRUE(results->front().succeeded());
  EXPECT_FALSE(std::filesystem::exists(temp_root / (prefix + "old123")));
  EXPECT_TRUE(std::filesystem::exists(temp_root / (prefix + "new456") / "archive.zip"));
  EXPECT_TRUE(std::filesystem::exists(temp_root / "notes-old" / "archive.zip"));
  // Looks at the link itself; the check of `outside` then shows that what it leads to was left
  // alone as well.
  EXPECT_TRUE(std::filesystem::is_symlink(temp_root / (prefix + "link")));
  EXPECT_TRUE(std::filesystem::exists(outside));
  if (as_root) {
    EXPECT_TRUE(std::filesystem::exists(temp_root / (prefix + "other1") / "archive.zip"));
  }
}

// Two runs with the same archive name never share an archive file.
TEST(RunUploadCoordinator, OverlappingZipRunsUseTheirOwnArchives) {
  ScratchDir dir;
  // Both runs share the services, the settings and temp_root, so only the run folders keep their
  // archives apart.
  FakeUploadServices fakes;
  UploadSettings settings;
  settings.zip_enable = true;
  CoordinatorOptions options;
  options.temp_root = dir.path() / "tmp";
  const std::vector<std::filesystem::path> first = {dir.write("1/a.txt", "first a"),
                                                    dir.write("1/b.txt", "first b")};
  const std::vector<std::filesystem::path> second = {dir.write("2/c.txt", "second c"),
                                                     dir.write("2/d.txt", "second d")};
  // Both runs are started before either is waited for, so they can overlap.
  auto one = runtime::spawn([&]() -> Task<std::vector<UploadFileResult>> {
    co_return co_await run_upload_coordinator(first, settings, fakes.bundle(), options);
  });
  auto two = runtime::spawn([&]() -> Task<std::vector<UploadFileResult>> {
    co_return co_await run_upload_coordinator(second, settings, fakes.bundle(), options);
  });
  auto r1 = testing::wait_for(one);
  auto r2 = testing::wait_for(two);
  ASSERT_TRUE(r1 && r2);
  EXPECT_TRUE(r1->front().succeeded());
  EXPECT_TRUE(r2->front().succeeded());
  const auto transfers = fakes.s3->calls();
  ASSERT_EQ(transfers.size(), 2u);
  // Both archives have the same file name, so the paths can differ only in the run folder.
  EXPECT_NE(transfers[0].path, transfers[1].path);
  for (const auto& t : transfers) {
    ASSERT_TRUE(t.contents.has_value());
    const auto entries = unpack(*t.contents, dir);
    // Each run packs two files. Together with the next check this rules out an archive that
    // gathered files from both runs.
    ASSERT_EQ(entries.size(), 2u);
    // Each archive holds exactly one run's files.
    EXPECT_EQ(entries[0].second.substr(0, 5) == "first", entries[1].second.substr(0, 5) == "first");
  }
  EXPECT_TRUE(run_folders(options.temp_root).empty());
}

// The run owns copies of its inputs: the caller's are destroyed before it starts.
TEST(RunUploadCoordinator, OwnsItsInputs) {
  ScratchDir dir;
  FakeUploadServices fakes;
  // Too long for the space inside a string object, so the text lives on the heap and is really
  // freed by the resets below.
  const auto long_name = std::string(80, 'n') + ".txt";
  const auto file = dir.write(long_name, "x");
  auto results = run_task([&]() -> Task<std::vector<UploadFileResult>> {
    // Held through pointers so that the test can destroy the inputs at a chosen moment, between
    // the call and the first await.
    auto paths = std::make_unique<std::vector<std::filesystem::path>>(
        std::vector<std::filesystem::path>{file, file.parent_path() / "missing.txt"});
    auto settings = std::make_unique<UploadSettings>();
    settings->file_name = std::string(80, 'r');
    auto services = std::make_unique<UploadServices>(fakes.bundle());
    auto task = run_upload_coordinator(*paths, *settings, *services);
    paths.reset();
    settings.reset();
    services.reset();
    co_return co_await std::move(task);
  });
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 2u);
  // Two paths were given, so the number is added although only one file was accepted; the missing
  // one keeps its own name.
  EXPECT_EQ((*results)[0].name, std::string(80, 'r') + "-1.txt");
  EXPECT_TRUE((*results)[0].succeeded());
  EXPECT_EQ((*results)[1].name, "missing.txt");
}

// Uploads that never got a result are turned into failures, while finished results, good or bad,
// pass through unchanged and in order.
TEST(CoordinatorHelpers, MarkUnprocessedFailed) {
  std::vector<UploadItem> items;
  items.emplace_back(UploadFileResult{"a.txt", "https://s/1", std::nullopt});
  // Has a path and a display name that differ. The failure must carry the display name,
  // report-1.txt, which is what the user was shown, and not b.txt.
  items.emplace_back(PendingUpload{"/x/b.txt", "report-1.txt", {}});
  items.emplace_back(UploadFileResult{"c.txt", std::nullopt,
                                      UploadError::validation_error("ファイルが見つかりません")});
  const auto results = mark_unprocessed_failed(std::move(items));
  const std::vector<UploadFileResult> expected = {
      {"a.txt", "https://s/1", std::nullopt},
      {"report-1.txt", std::nullopt,
       UploadError::validation_error("アップロード処理に失敗しました")},
      {"c.txt", std::nullopt, UploadError::validation_error("ファイルが見つかりません")},
  };
  EXPECT_EQ(results, expected);
}

}  // namespace
}  // namespace pelmora_desktop::upload
