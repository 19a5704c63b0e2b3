// The texts of upload and download notifications, the names downloads are shown under, and the
// warn line of a notification that could not be shown.
#include "src/notification.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include "src/base/log/log.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_upload_services.h"

namespace pelmora_desktop {
namespace {

using testing::FakeApp;

// Holds just the two texts a user sees; the defaulted equality lets whole vectors be compared, so
// number and order are checked along with the wording.
struct Shown {
  std::string title;
  std::string body;
  bool operator==(const Shown&) const = default;
};

// Reduces the fake's records to title and body in the order the fake lists them, dropping whatever
// else a record holds.
std::vector<Shown> shown(FakeApp& app) {
  std::vector<Shown> out;
  for (const auto& n : app.fake_notifications().shown()) out.push_back({n.title, n.body});
  return out;
}

TEST(DesktopUploadNotifier, BuildsEachTextFromItsArguments) {
  struct Case {
    const char* what;
    // Takes the interface type, so the generic lambdas below call through UploadNotifier and not
    // through the concrete class.
    std::function<void(upload::UploadNotifier&)> call;
    Shown expected;
  };
  // Title and body are compared whole, so the share URL passed in the first case would fail it by
  // turning up in either text. An empty failure message still gives "a.txt: " with its trailing
  // space.
  const std::vector<Case> cases = {
      {"completed never shows the share URL",
       [](auto& n) { n.upload_completed("報告書.pdf", "https://share.pelmora.test/abc"); },
       {"アップロード完了", "報告書.pdf のアップロードが完了しました"}},
      {"failed joins name and message",
       [](auto& n) { n.upload_failed("a.txt", "presign request failed with status 500 Boom"); },
       {"アップロード失敗", "a.txt: presign request failed with status 500 Boom"}},
      {"failed with an empty message keeps the separator",
       [](auto& n) { n.upload_failed("a.txt", ""); },
       {"アップロード失敗", "a.txt: "}},
      {"progress of twelve",
       [](auto& n) { n.upload_progress(12); },
       {"アップロード中", "12 件のファイルをアップロードしています..."}},
      {"progress of one archive",
       [](auto& n) { n.upload_progress(1); },
       {"アップロード中", "1 件のファイルをアップロードしています..."}},
      {"progress without digit grouping",
       [](auto& n) { n.upload_progress(1234567); },
       {"アップロード中", "1234567 件のファイルをアップロードしています..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh app for each case keeps earlier notifications out of the one-element vector expected
    // below.
    FakeApp app;
    DesktopUploadNotifier notifier(app);
    c.call(notifier);
    EXPECT_EQ(shown(app), std::vector<Shown>{c.expected});
  }
}

TEST(UsableFileName, TakesTheLastComponentOnlyWhenItIsText) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // A trailing "/" or "/." is stepped over, so both folder paths give "folder", while ".." and
  // paths with no name at all give nothing. The name must also be valid UTF-8: "\xe6\x97" is the
  // first two bytes of a three-byte sequence, and the "." after it cannot complete it.
  const std::vector<Case> cases = {
      {"/home/u/Downloads/report.bin", "report.bin"},
      {"report.bin", "report.bin"},
      {"/home/u/Downloads/資料 (1).pdf", "資料 (1).pdf"},
      {"/home/u/Downloads/folder/", "folder"},
      {"/home/u/Downloads/folder/.", "folder"},
      {"/home/u/Downloads/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"/home/u/\xff\xfe.bin", std::nullopt},      // not UTF-8
      {"/home/u/\xc0\xaf.bin", std::nullopt},      // overlong "/"
      {"/home/u/\xed\xa0\x80.bin", std::nullopt},  // a surrogate
      {"/home/u/\xe6\x97.bin", std::nullopt},      // cut sequence
      {"/home/\xff/report.bin", "report.bin"},     // only the last component counts
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(usable_file_name(c.path), c.expected);
  }
}

// Returns the common event type, so one vector can mix requests and ends in the order they are to
// arrive.
host::DownloadEvent requested(std::string url, std::string destination) {
  return host::DownloadRequested{std::move(url), std::move(destination)};
}
// The path is independent of success: a finished download may succeed and still report no path, as
// the case with two differing URLs does.
host::DownloadEvent finished(std::string url, std::optional<std::filesystem::path> path,
                             bool success) {
  return host::DownloadFinished{std::move(url), std::move(path), success};
}

// Names are remembered under the whole URL string, query included; that is why appending "#" below
// makes a separate download.
constexpr const char* kUrl = "https://pelmora.test/files/1?dl=1";

TEST(HandleDownloadEvent, NamesEachFinishedDownloadAndAlwaysAllowsIt) {
  struct Case {
    const char* what;
    std::vector<host::DownloadEvent> events;
    std::vector<Shown> expected;
  };
  // In the overlapping case both requests write to the same key, so "a (1).bin" replaces "a.bin".
  // The first end takes that entry away and shows "a (1).bin"; the second finds no entry and has
  // no path, so it shows "ファイル". A remembered name wins over the reported path even when it is the
  // fallback: after the "\xff.bin" request, the end reporting "/dl/report.bin" still shows "ファイル".
  const std::vector<Case> cases = {
      {"a completed download keeps the name chosen at its request",
       {requested(kUrl, "/dl/report.bin"), finished(kUrl, "/dl/renamed.bin", true)},
       {{"ダウンロード完了", "report.bin のダウンロードが完了しました"}}},
      {"a failed download",
       {requested(kUrl, "/dl/report.bin"), finished(kUrl, std::nullopt, false)},
       {{"ダウンロード失敗", "report.bin のダウンロードに失敗しました"}}},
      {"a request whose name is not text remembers the fallback",
       {requested(kUrl, "/dl/\xff.bin"), finished(kUrl, "/dl/report.bin", true)},
       {{"ダウンロード完了", "ファイル のダウンロードが完了しました"}}},
      {"an unseen URL is named from its reported path",
       {finished(kUrl, "/dl/late.bin", true)},
       {{"ダウンロード完了", "late.bin のダウンロードが完了しました"}}},
      {"an unseen URL without a path",
       {finished(kUrl, std::nullopt, false)},
       {{"ダウンロード失敗", "ファイル のダウンロードに失敗しました"}}},
      {"overlapping downloads of one URL: the later request's name goes to the first end",
       {requested(kUrl, "/dl/a.bin"), requested(kUrl, "/dl/a (1).bin"),
        finished(kUrl, "/dl/a.bin", true), finished(kUrl, std::nullopt, false)},
       {{"ダウンロード完了", "a (1).bin のダウンロードが完了しました"},
        {"ダウンロード失敗", "ファイル のダウンロードに失敗しました"}}},
      {"URLs differing in one byte do not meet",
       {requested(kUrl, "/dl/a.bin"), requested(std::string(kUrl) + "#", "/dl/b.bin"),
        finished(std::string(kUrl) + "#", std::nullopt, true), finished(kUrl, std::nullopt, true)},
       {{"ダウンロード完了", "b.bin のダウンロードが完了しました"},
        {"ダウンロード完了", "a.bin のダウンロードが完了しました"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeApp app;
    testing::FakeWebView web_view(app, "main");
    // Shared with the handler, so the test can look into the map after the events have gone
    // through.
    auto names = std::make_shared<DownloadNames>();
    auto handler = download_handler(names);
    // The events of a case go to one handler in order, since an end can only find a name that an
    // earlier request stored. The answer must be true even for failed and unnamed downloads.
    for (const auto& event : c.events) EXPECT_TRUE(handler(web_view, event));
    EXPECT_EQ(shown(app), c.expected);
    // Every finished download took its entry away; only unanswered requests stay behind.
    EXPECT_TRUE(names->by_url.empty());
  }
}

TEST(HandleDownloadEvent, ARequestAloneShowsNothingAndIsRemembered) {
  FakeApp app;
  testing::FakeWebView web_view(app, "main");
  auto names = std::make_shared<DownloadNames>();
  // Calls the function directly, without the wrapper that download_handler returns.
  EXPECT_TRUE(handle_download_event(names, web_view, requested(kUrl, "/dl/report.bin")));
  EXPECT_TRUE(shown(app).empty());
  // Stops the test here if the entry is missing, because at() below would throw.
  ASSERT_EQ(names->by_url.size(), 1u);
  EXPECT_EQ(names->by_url.at(kUrl), "report.bin");
}

// Reads the bytes unchanged, so the "\n" that ends the expected log line is compared as written. A
// file that cannot be opened gives an empty string, which then fails the search for the line.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SendOsNotification, AFailureIsLoggedAtWarnAndGoesNoFurther) {
  upload::testing::ScratchDir dir;
  const auto log_file = dir.path() / "logs/Pelmora.log";
  ASSERT_TRUE(log::init({.file = log_file, .to_stdout = false}).has_value());
  FakeApp app;
  app.fake_notifications().set_outcome(std::unexpected(host::NotificationError{
      host::NotificationError::Code::ShowFailed, "no notification server"}));
  DesktopUploadNotifier notifier(app);
  // An exception leaving this call would fail the test, so reaching the checks below shows that
  // the refusal was dealt with inside.
  notifier.upload_progress(2);
  // The file is read through a separate stream, which would miss a line still held in the logger's
  // buffer.
  log::flush();
  const std::string log = read_file(log_file);
  EXPECT_NE(log.find("[WARN][pelmora_desktop::notification] failed to send OS notification: "
                     "no notification server\n"),
            std::string::npos)
      << log;
  // The refused attempt is recorded as well; a count of one shows that it was neither retried nor
  // followed by a second notification about the failure.
  EXPECT_EQ(shown(app).size(), 1u);
}

}  // namespace
}  // namespace pelmora_desktop
