// The upload-settings dialog flow and the result navigation on the fake host.
#include "src/upload_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "src/upload/token_failure.h"
#include "tests/support/upload_service/wait_for_task.h"
#include "tests/unit/program/upload_road_fixture.h"

namespace pelmora_desktop {
namespace {

using testing::dialog_target;
using testing::UploadRoadTest;
using upload::UploadError;
using Lines = std::vector<std::string>;
using Paths = std::vector<std::filesystem::path>;
using Answer = std::optional<upload::UploadSettings>;

// One reply slot with its receiver, as the flow holds them.
struct Slot {
  // Both ends are made together: the sender goes into the reply the handlers are given, the
  // receiver stays beside it. They are emplaced in the body because each is moved out of the one
  // pair that the channel call returns.
  Slot() {
    auto channel = runtime::oneshot<Answer>();
    reply.sender.emplace(std::move(channel.first));
    receiver.emplace(std::move(channel.second));
  }
  // What the flow would receive; none when the slot is still undecided.
  std::optional<Answer> outcome() {
    reply.sender.reset();  // an undecided slot closes: the receiver gets nothing
    // A wait that yields no value folds into the same empty result as a closed slot. In the
    // returned optional, empty therefore means that no answer was sent, while a value holding
    // nullopt means that the dialog was answered without settings.
    auto got = test_support::run_task([this] { return receiver->receive(); });
    return got.value_or(std::nullopt);
  }
  SettingsReply reply;
  std::optional<runtime::OneShotReceiver<Answer>> receiver;
};

// Builds the event by hand, so a test can call a handler directly instead of going through the
// app's events.
host::Event confirmed(nlohmann::json payload) {
  return host::Event{"upload-confirmed", std::move(payload), std::nullopt};
}

// The first taker answers; every later one changes nothing and writes nothing.
TEST_F(UploadRoadTest, TheReplySlotTakesTheFirstAnswerOnly) {
  auto settings = default_settings();
  settings["password"] = "pw";
  auto refused = default_settings();
  // A negative limit is what the parser refuses in these tests; the other fields stay valid, so
  // the warning can only come from this one.
  refused["download_limit_count"] = -1;
  // Default-constructed but for the password, so the comparison also requires the remaining fields
  // of default_settings() to parse to the defaults of UploadSettings.
  upload::UploadSettings expected;
  expected.password = "pw";
  // Each case runs its steps in order on a fresh slot. In "double confirm" the second payload is
  // the refused one and still no warning is expected: a handler that finds the slot taken must not
  // even report a payload it could not parse.
  const struct {
    const char* name;
    std::vector<std::function<void(SettingsReply&)>> steps;
    std::optional<upload::UploadSettings> answer;
    std::size_t warnings;
  } cases[] = {
      {"confirm",
       {[&](SettingsReply& r) { on_settings_submitted(r, confirmed(settings)); }},
       expected,
       0},
      {"double confirm",
       {[&](SettingsReply& r) { on_settings_submitted(r, confirmed(settings)); },
        [&](SettingsReply& r) { on_settings_submitted(r, confirmed(refused)); }},
       expected,
       0},
      {"confirm then cancel",
       {[&](SettingsReply& r) { on_settings_submitted(r, confirmed(settings)); },
        [](SettingsReply& r) { on_settings_cancelled(r); }},
       expected,
       0},
      {"cancel then confirm",
       {[](SettingsReply& r) { on_settings_cancelled(r); },
        [&](SettingsReply& r) { on_settings_submitted(r, confirmed(settings)); }},
       std::nullopt,
       0},
      {"destroyed",
       {[](SettingsReply& r) {
          // The close request decides nothing; the Destroyed event after it does, and the confirm
          // in the next step comes too late.
          on_upload_dialog_window_event(r,
                                        host::WindowEvent(host::WindowEventKind::CloseRequested));
          on_upload_dialog_window_event(r, host::WindowEvent(host::WindowEventKind::Destroyed));
        },
        [&](SettingsReply& r) { on_settings_submitted(r, confirmed(settings)); }},
       std::nullopt,
       0},
      {"limit -1",
       {[&](SettingsReply& r) { on_settings_submitted(r, confirmed(refused)); }},
       std::nullopt,
       1},
      {"not an object",
       {[&](SettingsReply& r) { on_settings_submitted(r, confirmed("yes")); }},
       std::nullopt,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases of the test, so each case counts only the lines added after
    // this point.
    const auto before = lines(dialog_target).size();
    Slot slot;
    for (const auto& step : c.steps) step(slot.reply);
    // Has to be checked before outcome(), which resets the sender itself and would make this hold
    // for an undecided slot too.
    EXPECT_FALSE(slot.reply.sender.has_value());
    auto outcome = slot.outcome();
    // The outer optional shows that something was sent; the inner one, compared next, may well be
    // nullopt. A refused payload thus answers the slot just as a cancel does, and does not leave
    // it open for another try.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_EQ(*outcome, c.answer);
    const auto all = lines(dialog_target);
    // Asserted rather than expected, because back() below needs at least one line when a warning
    // is due.
    ASSERT_EQ(all.size() - before, c.warnings);
    if (c.warnings) {
      EXPECT_TRUE(all.back().starts_with("warn Failed to parse upload settings: "));
    }
  }
}

// A window event other than the destruction leaves the slot undecided.
TEST(SettingsReply, OnlyTheDestructionOfTheWindowCancels) {
  Slot slot;
  // One slot takes both events in turn, so neither may use up the sender. CloseRequested matters
  // most here: a close that has only been asked for must leave a later confirm able to answer.
  for (auto kind : {host::WindowEventKind::CloseRequested, host::WindowEventKind::DragLeft}) {
    on_upload_dialog_window_event(slot.reply, host::WindowEvent(kind));
  }
  EXPECT_TRUE(slot.reply.sender.has_value());
}

// Unreadable entries keep their place with size 0, so the list stays as long as the paths given.
TEST(PendingFileInfos, NameAndSizeOfEachPathInOrder) {
  testing::TempFolder folder;
  testing::write_file(folder.path() / "five.txt", "12345");
  // The byte 0xFF never occurs in valid UTF-8, so the name cannot go into JSON as it is; the
  // expected name has U+FFFD in its place.
  testing::write_file(folder.path() / "raw-\xFF", "");
  // The link is listed under its own name but with the 5 bytes of the file it points to.
  std::filesystem::create_symlink(folder.path() / "five.txt", folder.path() / "link");
  // "/" has no last path component and is a directory, hence the empty name and size 0 expected
  // for it.
  const auto infos =
      collect_pending_file_infos({folder.path() / "five.txt", folder.path() / "missing",
                                  folder.path() / "raw-\xFF", folder.path() / "link", "/"});
  EXPECT_EQ(infos, (std::vector<PendingFileInfo>{
                       {"five.txt", 5}, {"missing", 0}, {"raw-\uFFFD", 0}, {"link", 5}, {"", 0}}));
  // The first 40 characters end just inside the second name, which is enough to pin the key order
  // and the compact form without spaces.
  EXPECT_EQ(pending_file_infos_json(infos).dump().substr(0, 40),
            R"([{"name":"five.txt","size":5},{"name":"m)");
}

// The flow's one send reaches the listening page; a send the host refuses is only warned, and a
// later confirm still uploads.
TEST_F(UploadRoadTest, TheFileListIsEmittedOnceAndItsFailureOnlyWarned) {
  const auto a = make_file("a.txt");
  const auto b = make_file("b.txt");
  // The delivered round has to come first: refuse_emits() stays in force for the rest of the test,
  // and logged() searches the whole log, where the warning must still be absent after the first
  // round.
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "refused" : "delivered");
    if (refused) {
      refuse_emits(
          {host::HostError::Code::WindowGone, "window \"upload-settings\" no longer exists"});
    }
    // Uploads, emits and page events add up over both rounds, so each round compares against its
    // own starting counts.
    const auto uploads_before = uploaded().size();
    const int emits_before = emits("upload-settings");
    const auto delivered_before = app_.page_events("upload-settings").size();
    runtime::spawn([&] { return run_upload_dialog(app_, {a, b}, services_); });
    // dialog() returns in the refused round too, because the fixture counts an emit before it
    // refuses it.
    ASSERT_NE(dialog(), nullptr);
    confirm();
    // Waits for the run to drop its share of the services; only then are the uploads and the log
    // lines complete.
    ASSERT_TRUE(app_.pump_until([&] { return runs_ended(); }));
    EXPECT_EQ(emits("upload-settings") - emits_before, 1);
    const auto delivered = app_.page_events("upload-settings");
    ASSERT_EQ(delivered.size() - delivered_before, refused ? 0u : 1u);
    if (!refused) {
      EXPECT_EQ(nlohmann::json::parse(delivered.back())["payload"],
                pending_file_infos_json(collect_pending_file_infos({a, b})));
    }
    EXPECT_EQ(uploaded().size() - uploads_before, 2u);
    EXPECT_EQ(logged(dialog_target,
                     "warn Failed to emit file info to dialog: window \"upload-settings\" no "
                     "longer exists"),
              refused);
    // The next round needs the label free: a run that finds the dialog still open ends at once
    // without uploading.
    app_.remove_window("upload-settings");
  }
}

using Duration = FileListTiming::Duration;

// Time that moves only when the code under test pauses; what is due by then happens first.
class FakeTime {
 public:
  using Due = std::pair<Duration, std::function<void()>>;
  // The entries may come in any order. Those that fall due within the same pause happen in list
  // order, not sorted by their time.
  explicit FakeTime(std::vector<Due> due) : due_(std::move(due)) {}

  // Both closures hold this object's address, so it must outlive the task that was given the
  // timing.
  FileListTiming timing() {
    FileListTiming timing;
    timing.now = [this] { return start_ + passed(); };
    timing.pause = [this](Duration d) { return pass(this, d); };
    return timing;
  }
  // Locked because the spawned task moves the time while the test may read it.
  Duration passed() {
    std::scoped_lock lock(mutex_);
    return passed_;
  }

 private:
  // Moves the time by the whole pause, then runs what has become due. With an entry at 100 ms, a
  // first pause of 300 ms sets the time to 300 ms and runs the entry then, so it sees 300 ms and
  // not 100.
  static runtime::Task<void> pass(FakeTime* time, Duration d) {
    std::vector<std::function<void()>> now_due;
    {
      std::scoped_lock lock(time->mutex_);
      time->passed_ += d;
      // Taking an entry out as it is collected makes it happen once only. The bound is inclusive:
      // an entry for 2 s happens in the pause that ends at exactly 2 s.
      std::erase_if(time->due_, [&](Due& due) {
        if (due.first > time->passed_) return false;
        now_due.push_back(std::move(due.second));
        return true;
      });
    }
    // Run after the lock is released, since the mutex is not recursive and a callback that asked
    // for passed() would otherwise deadlock.
    for (auto& happen : now_due) happen();
    co_return;
  }

  const std::chrono::steady_clock::time_point start_{std::chrono::hours(1)};
  std::mutex mutex_;
  Duration passed_{};
  std::vector<Due> due_;
};

// The list waits for the page's listener after the first 300 ms: sent as soon as the page
// listens, after 10 s more when it never does, and not waited for once the window has gone.
TEST_F(UploadRoadTest, TheFileListWaitsForThePagesListenerAWhile) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::vector<PendingFileInfo> infos = {{"a.txt", 1}};
  const std::string gone_warning =
      "warn Failed to emit file info to dialog: window \"upload-settings\" no longer exists";
  // The times are compared exactly. From 300 ms, an even polling step must land on both 1 s and 2
  // s, which are 700 ms and 1700 ms away, so it has to divide 100 ms. A page that never listens
  // gives 300 ms + 10 s = 10300 ms.
  const struct {
    const char* name;
    std::optional<Duration> listens_at;
    std::optional<Duration> closed_at;
    Duration sent_at;
    std::size_t delivered;
    Lines lines;
  } cases[] = {
      {"listening before the first look", milliseconds(100), {}, milliseconds(300), 1, {}},
      {"listening after 2 s", seconds(2), {}, seconds(2), 1, {}},
      {"never listening", {}, {}, milliseconds(10300), 0, {}},
      {"closed while waiting", {}, seconds(1), seconds(1), 0, {gone_warning}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A bare window with the right label is enough, as emit_pending_upload_info is called directly
    // and no dialog flow runs.
    ASSERT_TRUE(app_.create_window({.label = "upload-settings"}).has_value());
    std::vector<FakeTime::Due> due;
    if (c.listens_at) {
      due.emplace_back(*c.listens_at,
                       [&] { page_listens("upload-settings", "pending-upload-info"); });
    }
    if (c.closed_at) {
      // With the window gone, the fixture's window check refuses the emit, and that refusal is the
      // source of the expected warning.
      due.emplace_back(*c.closed_at, [&] { app_.remove_window("upload-settings"); });
    }
    FakeTime time(std::move(due));
    const auto lines_before = lines(dialog_target).size();
    const int emits_before = emits("upload-settings");
    const auto delivered_before = app_.page_events("upload-settings").size();
    auto emitting =
        runtime::spawn([&] { return emit_pending_upload_info(app_, infos, time.timing()); });
    // The task refers to `time` and `infos`, so it has to end before this round's locals go away.
    ASSERT_TRUE(app_.pump_until([&] { return emitting.finished(); }));
    // Runs what the finished task may have left posted to the app, so that a delivery is visible
    // to the counts below.
    app_.run_posted();
    EXPECT_EQ(time.passed(), c.sent_at);
    // One emit is asked for in every case, even where nobody listens or the window has gone; only
    // the delivered count differs.
    EXPECT_EQ(emits("upload-settings") - emits_before, 1);
    EXPECT_EQ(app_.page_events("upload-settings").size() - delivered_before, c.delivered);
    auto all = lines(dialog_target);
    EXPECT_EQ(Lines(all.begin() + lines_before, all.end()), c.lines);
    app_.remove_window("upload-settings");
  }
}

// An answer ends the wait for the page: no list goes to a dialog that is closing, and no warning.
TEST_F(UploadRoadTest, AnAnswerBeforeThePageListensSendsNoList) {
  runtime::spawn([&] { return run_upload_dialog(app_, {make_file("a.txt")}, services_); });
  // dialog_window() and not dialog(), which would make the page listen and wait for the very emit
  // that must not happen here.
  auto window = dialog_window();
  ASSERT_NE(window, nullptr);
  // Until the flow's listeners, which it registers after the build, hear it.
  ASSERT_TRUE(app_.pump_until([&] {
    // An event sent before the listeners exist reaches nobody, so the cancel is repeated on each
    // turn until the window gets a request. Extra cancels do no harm, as the slot takes only the
    // first.
    cancel();
    return !window->calls().empty();
  }));
  EXPECT_EQ(window->calls(), (Lines{"close"}));
  // From here an emit would be refused and warned about, so the single info line below also shows
  // that none was tried.
  app_.remove_window("upload-settings");
  ASSERT_TRUE(app_.pump_until([&] { return runs_ended(); }));
  EXPECT_EQ(emits("upload-settings"), 0);
  EXPECT_EQ(lines(dialog_target), (Lines{"info Upload cancelled by user"}));
}

TEST_F(UploadRoadTest, TheDialogWindowIsBuiltAsTheSettingsPageNeedsIt) {
  runtime::spawn([&] { return run_upload_dialog(app_, {make_file("a.txt")}, services_); });
  auto window = dialog();
  ASSERT_NE(window, nullptr);
  const auto& settings = window->settings();
  EXPECT_EQ(settings.url, host::WebViewUrl::app("upload-settings.html"));
  EXPECT_EQ(settings.title, "アップロード設定");
  EXPECT_EQ(settings.inner_size.width, 520);
  EXPECT_EQ(settings.inner_size.height, 760);
  EXPECT_TRUE(settings.resizable);
  EXPECT_TRUE(settings.centered);
  EXPECT_TRUE(settings.visible);
  EXPECT_TRUE(settings.initialization_scripts.empty());
  EXPECT_FALSE(settings.user_agent.has_value());
  // The run must be brought to an end, because the fixture's destructor waits for all runs. The
  // lone "close" afterwards shows that building the window needed no further request such as
  // "show".
  cancel();
  ASSERT_TRUE(app_.pump_until([&] { return runs_ended(); }));
  EXPECT_EQ(window->calls(), (Lines{"close"}));
}

// Every way a dialog ends without settings: one info line, no upload; the flow closes a window it
// finds still open.
TEST_F(UploadRoadTest, ADialogEndedOtherwiseUploadsNothing) {
  const auto a = make_file("a.txt");
  // Lines are compared by prefix, since the parse warning goes on with the parser's own text.
  // Refused settings give two lines: the warning, then the same closing line as a cancel, because
  // both answer the slot with nullopt.
  const struct {
    const char* name;
    std::function<void(testing::FakeWindow&)> end;
    Lines lines;
  } cases[] = {
      {"cancel", [&](testing::FakeWindow&) { cancel(); }, {"info Upload cancelled by user"}},
      {"window destroyed",
       [&](testing::FakeWindow& window) {
         // The event and the disappearance of the window are separate steps on the fake host, so
         // the test performs both.
         window.fire(host::WindowEventKind::Destroyed);
         app_.remove_window("upload-settings");
       },
       {"info Upload cancelled by user"}},
      {"refused settings",
       [&](testing::FakeWindow&) {
         confirm(nlohmann::json{{"download_limit_count", -1}});
       },
       {"warn Failed to parse upload settings: ", "info Upload cancelled by user"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = lines(dialog_target).size();
    runtime::spawn([&] { return run_upload_dialog(app_, {a}, services_); });
    auto window = dialog();
    ASSERT_NE(window, nullptr);
    c.end(*window);
    ASSERT_TRUE(app_.pump_until([&] { return runs_ended(); }));
    auto all = lines(dialog_target);
    Lines got(all.begin() + before, all.end());
    // The sizes must agree before the loop indexes both lists.
    ASSERT_EQ(got.size(), c.lines.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.lines[i]));
    app_.remove_window("upload-settings");
  }
  EXPECT_TRUE(uploaded().empty());
  // The listeners went with each run: a late answer reaches nobody.
  confirm();
  EXPECT_TRUE(uploaded().empty());
}

// A second run while the dialog is open focuses it and ends; the first dialog still works.
TEST_F(UploadRoadTest, ASecondRunWhileTheDialogIsOpenEndsAtOnce) {
  const auto first = make_file("first.txt");
  runtime::spawn([&] { return run_upload_dialog(app_, {first}, services_); });
  auto window = dialog();
  ASSERT_NE(window, nullptr);
  const auto second_file = make_file("second.txt");
  auto second = runtime::spawn([&] { return run_upload_dialog(app_, {second_file}, services_); });
  // Waits on the second run's own handle; runs_ended() could not hold yet, as the first run still
  // has its share of the services.
  ASSERT_TRUE(app_.pump_until([&] { return second.finished(); }));
  EXPECT_EQ(lines(dialog_target),
            (Lines{"warn Upload settings dialog already open", "info Upload cancelled by user"}));
  // The focus request goes to the first run's window, and no "close" is among its calls: the
  // second run must not shut a dialog it does not own.
  EXPECT_EQ(window->calls(), (Lines{"set_focus"}));
  confirm();
  ASSERT_TRUE(app_.pump_until([&] { return runs_ended(); }));
  EXPECT_EQ(uploaded(), (Paths{first}));
}

// Results in order: each share link opened in "main" in turn, a failure warned, and the sign-in
// page once, after the links.
TEST_F(UploadRoadTest, ResultsOpenTheirLinksThenTheSignIn) {
  ASSERT_NE(app_.open_main_window(), nullptr);
  // One queued answer, used up by the first file. The later files get the fake's ordinary answers,
  // whose links end in 2 and 3 because the failed call took number 1.
  fakes_.api->presign_answers.push_back(std::unexpected(UploadError::unauthorized()));
  const auto a = make_file("a.txt");
  const auto b = make_file("b.txt");
  const auto c = make_file("c.txt");
  runtime::spawn([&] { return run_upload_dialog(app_, {a, b, c}, services_); });
  ASSERT_NE(dialog(), nullptr);
  confirm();
  ASSERT_TRUE(app_.pump_until([&] { return runs_ended(); }));
  EXPECT_EQ(lines(dialog_target),
            (Lines{"info Upload finished: 3 result(s)", "warn   a.txt -> error: Unauthorized",
                   "info   b.txt -> https://share.pelmora.test/2",
                   "info Navigated to share URL in app: https://share.pelmora.test/2",
                   "info   c.txt -> https://share.pelmora.test/3",
                   "info Navigated to share URL in app: https://share.pelmora.test/3",
                   "info Navigated to login page due to authentication error"}));
  auto main = app_.fake_window("main");
  EXPECT_EQ(
      main->fake_web_view().scripts(),
      (Lines{share_navigation_script("https://share.pelmora.test/2"),
             share_navigation_script("https://share.pelmora.test/3"), login_navigation_script()}));
  // Two links and one sign-in bring the window forward separately, so the three requests appear
  // three times.
  EXPECT_EQ(main->calls(), (Lines{"unminimize", "show", "set_focus", "unminimize", "show",
                                  "set_focus", "unminimize", "show", "set_focus"}));
  const auto shown = app_.fake_notifications().shown();
  ASSERT_FALSE(shown.empty());
  EXPECT_EQ(shown.back().title, "Pelmora");
  EXPECT_EQ(shown.back().body, "ログインしてください");
}

// The text decides only for validation errors and only as a whole: one trailing space or one
// leading letter is enough to miss, and the same text in a server or network error does not count.
TEST(SignInDecision, OnlyUnauthorizedAndTheExactTokenTextsLeadThere) {
  const std::string expired(upload::kTokenExpiredText);
  const std::string required(upload::kSignInRequiredText);
  const struct {
    UploadError error;
    bool sign_in;
  } cases[] = {
      {UploadError::unauthorized(), true},
      {UploadError::validation_error(expired), true},
      {UploadError::validation_error(required), true},
      {UploadError::validation_error(expired + " "), false},
      {UploadError::validation_error("x" + required), false},
      {UploadError::validation_error("ログイン"), false},
      {UploadError::rate_limited(), false},
      {UploadError::server_error(expired), false},
      {UploadError::network_error(required), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(upload::upload_error_diagnostic(c.error));
    EXPECT_EQ(requires_sign_in(c.error), c.sign_in);
  }
}

TEST(ShareNavigationScript, TheUrlStandsInOneSingleQuotedLiteral) {
  // Backslash and single quote each get a backslash, while double quotes and percent escapes stay
  // as they are. In the third case the URL already holds a backslash before the quote; escaping
  // only the quote would give two backslashes and a bare quote, which ends the literal early. Line
  // breaks, U+2028 and U+2029 must appear as escapes, not raw.
  const struct {
    std::string url;
    std::string literal;
  } cases[] = {
      {"https://s.test/a'b", R"(https://s.test/a\'b)"},
      {R"(https://s.test/a\b)", R"(https://s.test/a\\b)"},
      {R"(https://s.test/a\'b)", R"(https://s.test/a\\\'b)"},
      {R"(https://s.test/%41&x="y")", R"(https://s.test/%41&x="y")"},
      {"https://s.test/a\rb\nc\u2028d\u2029e", R"(https://s.test/a\rb\nc\u2028d\u2029e)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(share_navigation_script(c.url), "window.location.href = '" + c.literal + "';");
  }
}

// Only http and https links reach "main"; the scheme is read as the web view reads it.
TEST_F(UploadRoadTest, OnlyWebLinksAreOpenedInMain) {
  auto main = app_.open_main_window();
  ASSERT_NE(main, nullptr);
  // URL parsing drops leading spaces and any tab inside, so " javascript:" and "java\tscript:"
  // both read as the javascript scheme. A link without a scheme is refused as well, and uppercase
  // HTTPS is accepted.
  const struct {
    std::string url;
    bool opened;
  } cases[] = {
      {"HTTPS://share.pelmora.test/x", true}, {"http://share.pelmora.test/x", true},
      {"javascript:alert(1)", false},         {" javascript:alert(1)", false},
      {"java\tscript:alert(1)", false},       {"data:text/html,x", false},
      {"file:///etc/passwd", false},          {"share.pelmora.test/x", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto scripts = main->fake_web_view().scripts().size();
    const auto before = lines(dialog_target).size();
    navigate_to_share_url(app_, c.url);
    EXPECT_EQ(main->fake_web_view().scripts().size() - scripts, c.opened ? 1u : 0u);
    const auto all = lines(dialog_target);
    // The refusal line leaves out the link itself, while the success line repeats it as given.
    EXPECT_EQ(Lines(all.begin() + before, all.end()),
              c.opened ? Lines{"info Navigated to share URL in app: " + c.url}
                       : Lines{"warn Refused to navigate to share URL: not an http or https URL"});
  }
  EXPECT_EQ(main->calls().size(), 6u);  // two links, three requests each
}

TEST_F(UploadRoadTest, NavigationWithoutMainOrWithAFailedScript) {
  navigate_to_share_url(app_, "https://s.test/1");
  navigate_to_login(app_);
  EXPECT_EQ(lines(dialog_target), (Lines{"warn Cannot navigate to share URL: main window not found",
                                         "warn Cannot navigate to login: main window not found"}));
  // Without "main" there is no page to sign in on, so no notification asks the user to.
  EXPECT_TRUE(app_.fake_notifications().shown().empty());

  auto main = app_.open_main_window();
  ASSERT_NE(main, nullptr);
  main->set_minimized();
  // A failed "unminimize" must stop neither "show" nor "set_focus"; the calls below list all three
  // for both navigations, and the message "no" reaches no log line.
  main->fail("unminimize", {host::HostError::Code::OperationFailed, "no"});
  // Makes the script fail as well, so both navigations take their warning path although the window
  // itself is found.
  main->fake_web_view().set_gone();
  navigate_to_share_url(app_, "https://s.test/1");
  navigate_to_login(app_);
  const std::string gone = "window \"main\" no longer exists";
  EXPECT_EQ(lines(dialog_target),
            (Lines{"warn Cannot navigate to share URL: main window not found",
                   "warn Cannot navigate to login: main window not found",
                   "warn Failed to navigate to share URL: " + gone,
                   "info Navigated to share URL in app: https://s.test/1",
                   "warn Failed to navigate to login: " + gone,
                   "info Navigated to login page due to authentication error"}));
  EXPECT_EQ(main->calls(),
            (Lines{"unminimize", "show", "set_focus", "unminimize", "show", "set_focus"}));
  // The one notification comes from the second navigate_to_login; the share link shows none.
  EXPECT_EQ(app_.fake_notifications().shown().size(), 1u);
}

}  // namespace
}  // namespace pelmora_desktop
