// The names downloads are shown under and the notification at the end of each download.
#include "src/downloads.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_app.h"
#include "tests/support/fake_web_view.h"
#include "tests/unit/program/shown_notifications.h"

namespace pelmora_desktop {
namespace {

using testing::FakeApp;

using notification_test::Shown;
using notification_test::shown;

// A trailing "/" or "/." is passed over, so both folder spellings give "folder". A path that ends
// in "..", or has no component besides "/" or ".", yields no name at all rather than an empty
// string.
TEST(UsableFileName, TakesTheLastComponentOnlyWhenItIsText) {
  struct Case {
    std::string path;
    std::optional<std::string> expected;
  };
  // The malformed rows each break a different UTF-8 rule: C0 AF would decode to 2F, which has a
  // one-byte form; ED A0 80 would decode to U+D800; E6 announces three bytes but only 97 follows
  // before the dot.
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

// This helper and the next return the common event type, so that requests and ends can stand in
// one list in the order they arrive.
host::DownloadEvent requested(std::string url, std::string destination) {
  return host::DownloadRequested{std::move(url), std::move(destination)};
}
host::DownloadEvent finished(std::string url, std::optional<std::filesystem::path> path,
                             bool success) {
  return host::DownloadFinished{std::move(url), std::move(path), success};
}

constexpr const char* kUrl = "https://pelmora.test/files/1?dl=1";

// A request stores its name under the URL and the end removes it; without an entry the reported
// path gives the name, and without a path the fixed word does. In the overlapping case "a (1).bin"
// overwrites "a.bin", the first end takes it, and the second end finds neither entry nor path.
TEST(HandleDownloadEvent, NamesEachFinishedDownloadAndAlwaysAllowsIt) {
  struct Case {
    const char* what;
    std::vector<host::DownloadEvent> events;
    std::vector<Shown> expected;
  };
  // Each request in a row needs a matching end, because the loop below expects an empty map after
  // every case.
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
    // A new app and map per case keep notifications and remembered names from reaching the next
    // row.
    FakeApp app;
    testing::FakeWebView web_view(app, "main");
    // The test keeps its own share of the map so it can look inside after the handler has run.
    auto names = std::make_shared<DownloadNames>();
    auto handler = download_handler(names);
    // The answer must be true for failed downloads and unknown URLs as well.
    for (const auto& event : c.events) EXPECT_TRUE(handler(web_view, event));
    // Comparing the whole list also catches a notification sent at the request, or one sent twice.
    EXPECT_EQ(shown(app), c.expected);
    // Every finished download took its entry away; only unanswered requests stay behind.
    EXPECT_TRUE(names->by_url.empty());
  }
}

// Here the event function is called directly, without the handler wrapped around it, and the entry
// is inspected before an end can remove it.
TEST(HandleDownloadEvent, ARequestAloneShowsNothingAndIsRemembered) {
  FakeApp app;
  testing::FakeWebView web_view(app, "main");
  auto names = std::make_shared<DownloadNames>();
  EXPECT_TRUE(handle_download_event(names, web_view, requested(kUrl, "/dl/report.bin")));
  EXPECT_TRUE(shown(app).empty());
  ASSERT_EQ(names->by_url.size(), 1u);
  // The directory is already stripped when the name is stored, so the end needs no further work on
  // it.
  EXPECT_EQ(names->by_url.at(kUrl), "report.bin");
}

}  // namespace
}  // namespace pelmora_desktop
