/*
 * Drives Telemetry from start to exit with a recorder in place of the network, and checks what it
 * sends, what it logs and what it does with the session marker file. A fixed clock, counted
 * identifiers and a temporary data folder make the payloads known to the byte. start() reports a
 * marker left by an earlier run as app_unclean_exit and writes one for this run, which
 * clear_session_marker() removes again at a normal exit. Sends run on threads of their own, so the
 * tests wait on the recorder, or use a call that waits, before they read the posts.
 */
#include "src/telemetry/telemetry.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "src/telemetry/payloads.h"
#include "tests/support/fake_app.h"
#include "tests/unit/telemetry/telemetry_fixtures.h"

namespace pelmora_desktop::telemetry::testing {
namespace {

using ::pelmora_desktop::testing::FakePaths;

// Written out as a literal, so a changed file name in the code under test fails here; a run that
// looked for another name would miss the marker of the run before it.
constexpr std::string_view marker_name = "faro_session_running";
constexpr std::string_view old_id = "d9428888-122b-4e6e-8b7c-3f1f3a5c2a11";

// The part of a payload that follows its events or exceptions, without outer braces. The keys are
// in alphabetical order because nlohmann::json sorts them, and a doubled brace is fmt's way to
// write a single one.
std::string meta_text(std::string_view version, std::string_view id) {
  return fmt::format(
      R"("meta":{{"app":{{"environment":"prd","name":"pelmora-app","version":"{}"}},)"
      R"("sdk":{{"name":"pelmora-app-native","version":"0.1.0"}},)"
      R"("session":{{"attributes":{{"platform":"windows"}},"id":"{}"}}}})",
      version, id);
}

// A crash's location as reported: the source's file name without its folder, which is the
// build's and may be a user's home.
std::string location_text(const std::source_location& here) {
  // Makes sure the compiler recorded a path with a folder; with a bare file name, the check that
  // the folder is removed would prove nothing.
  EXPECT_NE(std::string_view(here.file_name()).find('/'), std::string_view::npos);
  return fmt::format("telemetry_test.cpp:{}:{}", here.line(), here.column());
}

// start() logs this line after its warnings about the marker or the data folder, and also when no
// marker could be kept.
std::string enabled_line(std::string_view id) {
  return fmt::format("telemetry: enabled app=pelmora-app env=prd platform=windows session={}", id);
}

// Answers every folder request with the same error, whose text "HOME is unset" must turn up in the
// logged warning.
class FailingPaths final : public host::Paths {
 public:
  std::expected<std::filesystem::path, host::PathError> app_data_dir() const override {
    return fail();
  }
  std::expected<std::filesystem::path, host::PathError> app_log_dir() const override {
    return fail();
  }
  std::expected<std::filesystem::path, host::PathError> web_view_data_dir() const override {
    return fail();
  }
  std::expected<std::filesystem::path, host::PathError> web_view_cache_dir() const override {
    return fail();
  }

 private:
  // Returns only the error half, which converts to the expected type of each of the four methods.
  static std::unexpected<host::PathError> fail() {
    return std::unexpected(host::PathError{host::PathError::Code::NoBaseFolder, "HOME is unset"});
  }
};

// One Telemetry with a fixed clock and known identifiers over a temporary data folder
// (FakePaths puts it at <root>/data).
class TelemetryTest : public ::testing::Test {
 protected:
  // The release has to come first: a test that left the recorder on hold would otherwise keep its
  // send threads blocked, and the wait for idleness would run into its deadline.
  void TearDown() override {
    recorder->release();
    EXPECT_TRUE(recorder->wait_until_idle());
  }
  std::filesystem::path data() const { return root.path() / "data"; }
  std::filesystem::path marker() const { return data() / marker_name; }
  // Copies crash_wait when called, so a test that wants another value must set it before. The
  // other settings of the environment come from fixed_environment.
  Telemetry& make(TelemetrySettings settings = test_settings()) {
    auto environment = fixed_environment(recorder);
    environment.crash_wait = crash_wait;
    // The function shares ownership of the time point, so a test that moves *steady_clock on
    // changes what the running Telemetry sees.
    environment.steady_now = [clock = steady_clock] { return *clock; };
    telemetry.emplace(std::move(settings), std::move(environment));
    return *telemetry;
  }
  void start(Telemetry& t) { t.start("2.1.3", paths); }

  // Has to stand before paths, which is built from its path; members are initialised in the order
  // of their declaration.
  TempFolder root{"pelmora-telemetry"};
  FakePaths paths{root.path()};
  std::shared_ptr<PayloadRecorder> recorder = PayloadRecorder::make();
  std::chrono::milliseconds crash_wait = request_timeout + client_setup_allowance;
  // Moved on by the test only, from the test's thread.
  std::shared_ptr<std::chrono::steady_clock::time_point> steady_clock =
      std::make_shared<std::chrono::steady_clock::time_point>();
  LogCapture logs{{"pelmora_desktop::telemetry"}};
  // Declared last and therefore destroyed first, while the folder, the paths and the log capture
  // it was used with still exist.
  std::optional<Telemetry> telemetry;
};

// Messages ending in "*" are prefixes: what follows is the system's own description.
void expect_logs(const std::vector<LogRecord>& actual, const std::vector<LogRecord>& expected) {
  // Stops at a different count, because the loop indexes both lists by the size of the actual one.
  ASSERT_EQ(actual.size(), expected.size()) << ::testing::PrintToString(actual);
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].target, expected[i].target);
    EXPECT_EQ(actual[i].level, expected[i].level) << actual[i];
    if (expected[i].message.ends_with('*')) {
      const std::string prefix = expected[i].message.substr(0, expected[i].message.size() - 1);
      EXPECT_TRUE(actual[i].message.starts_with(prefix)) << actual[i];
      // Something must follow the prefix: "telemetry: failed to create app data dir: " alone,
      // without a reason, fails.
      EXPECT_GT(actual[i].message.size(), prefix.size()) << actual[i];
    } else {
      EXPECT_EQ(actual[i].message, expected[i].message);
    }
  }
}

// LeftAlone: what was in the marker's place is still there and this run keeps no marker.
enum class MarkerAfter { HoldsNewId, Absent, LeftAlone };

// One row describes the data folder before a start and what the start must send, log and leave
// behind.
struct MarkerCase {
  std::string_view name;
  // Runs before the Telemetry object is made. When it is null, as for a first start, the data
  // folder has not been created yet.
  std::function<void(const std::filesystem::path& data)> prepare;
  // Pasted into the expected JSON as it stands, so a backslash or line feed from the marker is
  // written here in its escaped form.
  std::optional<std::string> reported_previous;  // none: nothing is sent
  std::vector<LogRecord> logs;
  MarkerAfter marker_after;
  // Looks at details only this row has, such as a file inside a directory, once the common marker
  // checks are done.
  std::function<void(const std::filesystem::path& data)> check_after = nullptr;
};

// GoogleTest finds this through the type's namespace and prints the name; without it, a failure
// would show the struct as raw bytes.
void PrintTo(const MarkerCase& c, std::ostream* out) {
  *out << c.name;
}

// Joins the fixture with the table, so each row starts with an empty temporary folder and a new
// recorder.
class MarkerAtStart : public TelemetryTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(MarkerAtStart, ReportsTheUncleanEndAndLeavesThisRunsMarker) {
  const MarkerCase& c = GetParam();
  if (c.prepare) c.prepare(data());
  Telemetry& t = make();
  start(t);

  if (c.reported_previous) {
    // The report leaves on another thread, so the recorder must have it before encoded() is read.
    ASSERT_TRUE(recorder->wait_for(1));
    // Compares the complete text, which also fixes the order of the keys and shows the previous
    // identifier in the event but this run's identifier in the session.
    EXPECT_EQ(
        recorder->encoded(),
        std::vector<std::string>{fmt::format(
            R"({{"events":[{{"attributes":{{"platform":"windows","previous_session_id":"{}"}},)"
            R"("domain":"app","name":"app_unclean_exit","timestamp":"{}"}}],{}}})",
            *c.reported_previous, fixed_timestamp, meta_text("2.1.3", first_id))});
  }
  ASSERT_TRUE(recorder->wait_until_idle());
  EXPECT_EQ(recorder->posted().size(), c.reported_previous ? 1u : 0u);
  expect_logs(logs.records(), c.logs);

  switch (c.marker_after) {
    case MarkerAfter::HoldsNewId:
      // The file holds the identifier and nothing else, not even a line break.
      EXPECT_EQ(read_file(marker()), first_id);
      ASSERT_NE(t.context(), nullptr);
      EXPECT_EQ(t.context()->marker_path, marker());
      break;
    case MarkerAfter::Absent:
      // symlink_status does not follow links, so a link left behind would count as present even if
      // its target were gone.
      EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(marker())));
      ASSERT_NE(t.context(), nullptr);
      EXPECT_EQ(t.context()->marker_path, std::nullopt);
      break;
    case MarkerAfter::LeftAlone: {
      const auto status = std::filesystem::symlink_status(marker());
      EXPECT_TRUE(std::filesystem::exists(status));
      // Asked of the link itself: for a link to a regular file, a status that follows links would
      // say true and fail this check.
      EXPECT_FALSE(std::filesystem::is_regular_file(status));
      ASSERT_NE(t.context(), nullptr);
      EXPECT_EQ(t.context()->marker_path, std::nullopt);
      // Nor is it touched at exit, or warned about again.
      const std::size_t lines = logs.records().size();
      // The context has no marker path, so the exit has nothing to remove and must stay as quiet
      // as the checks below demand.
      t.clear_session_marker();
      EXPECT_EQ(logs.records().size(), lines);
      EXPECT_EQ(std::filesystem::symlink_status(marker()).type(), status.type());
      break;
    }
  }
  if (c.check_after) c.check_after(data());
  ASSERT_NE(t.context(), nullptr);
  // The identifier is new even when a marker was found; the one read from the file is never taken
  // over.
  EXPECT_EQ(t.context()->session_id, first_id);
  EXPECT_EQ(t.context()->app_version, "2.1.3");
}

// Creates the folder first, as no earlier run has made it here. The content is written as bytes,
// so a row can also use text that is not valid UTF-8.
void write_marker(const std::filesystem::path& data, std::string_view content) {
  std::filesystem::create_directories(data);
  write_file(data / marker_name, content);
}

const LogRecord unclean =
    warn_line("telemetry: unclean exit marker present; reporting app_unclean_exit");
const LogRecord not_a_file =
    warn_line("telemetry: session marker is not a regular file; keeping no marker this run");

// A regular file counts as an unclean end whatever it holds, and is replaced by this run's marker.
// "marker_read_as_is" keeps its leading space and final line feed in the report.
// "marker_too_large" is 64 * 1024 + 1 = 65,537 bytes long, one byte over 64 KiB.
INSTANTIATE_TEST_SUITE_P(
    Cases, MarkerAtStart,
    ::testing::Values(
        MarkerCase{"first_start",
                   nullptr,
                   std::nullopt,
                   {info_line(enabled_line(first_id))},
                   MarkerAfter::HoldsNewId},
        MarkerCase{"after_unclean_end",
                   [](const auto& data) { write_marker(data, old_id); },
                   std::string(old_id),
                   {unclean, info_line(enabled_line(first_id))},
                   MarkerAfter::HoldsNewId},
        MarkerCase{"marker_read_as_is",
                   [](const auto& data) { write_marker(data, " 前回の\\セッション\n"); },
                   std::string(" 前回の\\\\セッション\\n"),
                   {unclean, info_line(enabled_line(first_id))},
                   MarkerAfter::HoldsNewId},
        MarkerCase{"empty_marker",
                   [](const auto& data) { write_marker(data, ""); },
                   std::string(""),
                   {unclean, info_line(enabled_line(first_id))},
                   MarkerAfter::HoldsNewId},
        MarkerCase{"marker_not_utf8",
                   [](const auto& data) { write_marker(data, "ab\xff\xfe"); },
                   std::string(""),
                   {unclean, info_line(enabled_line(first_id))},
                   MarkerAfter::HoldsNewId},
        // Something other than a file in the marker's place is someone else's: no report, one
        // warning, and it is neither read, replaced nor removed (a link is not followed, a FIFO
        // not waited on).
        MarkerCase{
            "marker_is_a_directory",
            [](const auto& data) {
              std::filesystem::create_directories(data / marker_name);
              // A file inside shows afterwards that the directory was neither emptied nor replaced
              // by a new one.
              write_file(data / marker_name / "kept", "kept");
            },
            std::nullopt,
            {not_a_file, info_line(enabled_line(first_id))},
            MarkerAfter::LeftAlone,
            [](const auto& data) { EXPECT_EQ(read_file(data / marker_name / "kept"), "kept"); }},
        MarkerCase{"marker_is_a_fifo",
                   [](const auto& data) {
                     std::filesystem::create_directories(data);
                     // Opening a FIFO for reading normally blocks until a writer comes, so a start
                     // that simply opened the marker would hang here.
                     ASSERT_EQ(::mkfifo((data / marker_name).c_str(), 0600), 0);
                   },
                   std::nullopt,
                   {not_a_file, info_line(enabled_line(first_id))},
                   MarkerAfter::LeftAlone,
                   [](const auto& data) {
                     EXPECT_TRUE(std::filesystem::is_fifo(
                         std::filesystem::symlink_status(data / marker_name)));
                   }},
        MarkerCase{"marker_is_a_link",
                   [](const auto& data) {
                     // Writes a proper marker, moves it aside and links to it. A start that
                     // followed the link would find a valid old identifier and report it.
                     write_marker(data, old_id);
                     std::filesystem::rename(data / marker_name, data / "private");
                     std::filesystem::create_symlink(data / "private", data / marker_name);
                   },
                   std::nullopt,
                   {not_a_file, info_line(enabled_line(first_id))},
                   MarkerAfter::LeftAlone,
                   [](const auto& data) {
                     EXPECT_TRUE(std::filesystem::is_symlink(data / marker_name));
                     // The link's target must still hold the old identifier; writing through the
                     // link would have put the new one there.
                     EXPECT_EQ(read_file(data / "private"), old_id);
                   }},
        MarkerCase{"marker_too_large",
                   [](const auto& data) { write_marker(data, std::string(64 * 1024 + 1, 'a')); },
                   std::string(""),
                   {unclean, info_line(enabled_line(first_id))},
                   MarkerAfter::HoldsNewId},
        MarkerCase{"data_folder_not_creatable",
                   [](const auto& data) { write_file(data, "a file where the folder belongs"); },
                   std::nullopt,
                   {warn_line("telemetry: failed to create app data dir: *"),
                    info_line(enabled_line(first_id))},
                   MarkerAfter::Absent}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TelemetryTest, GoesOnWithoutAMarkerWhenTheDataFolderIsUnknown) {
  Telemetry& t = make();
  // An unknown data folder costs the marker only: the context is still set and telemetry counts as
  // enabled.
  t.start("2.1.3", FailingPaths{});
  expect_logs(logs.records(), {warn_line("telemetry: app_data_dir unavailable: HOME is unset"),
                               info_line(enabled_line(first_id))});
  ASSERT_NE(t.context(), nullptr);
  EXPECT_EQ(t.context()->marker_path, std::nullopt);
  t.clear_session_marker();
  // Still the two lines from the start, so clearing a marker that was never kept logs nothing.
  EXPECT_EQ(logs.records().size(), 2u);
}

TEST_F(TelemetryTest, NormalExitRemovesTheMarkerAndSaysNothingWhenItIsGone) {
  Telemetry& t = make();
  start(t);
  ASSERT_TRUE(std::filesystem::exists(marker()));
  t.clear_session_marker();
  EXPECT_FALSE(std::filesystem::exists(marker()));
  t.clear_session_marker();  // someone else deleted it: not found is silent

  // The data folder replaced by a file: the marker path now fails with ENOTDIR, also silent.
  std::filesystem::remove_all(data());
  write_file(data(), "");
  t.clear_session_marker();
  // Only the line from the start is there, so none of the three clear calls logged anything.
  expect_logs(logs.records(), {info_line(enabled_line(first_id))});
}

// The marker replaced during the run by something else is left as it is, with a warning.
TEST_F(TelemetryTest, ExitRemovesNothingButTheMarkerFile) {
  struct Case {
    std::string_view name;
    // Puts something else in the marker's place; the loop has already removed what was there.
    std::function<void(const std::filesystem::path& marker)> replace;
  };
  const Case cases[] = {
      {"a directory",
       [](const auto& marker) {
         std::filesystem::create_directory(marker);
         write_file(marker / "kept", "kept");
       }},
      {"a link to a file",
       [this](const auto& marker) {
         write_file(data() / "private", "kept");
         std::filesystem::create_symlink(data() / "private", marker);
       }},
  };
  Telemetry& t = make();
  start(t);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // remove_all deletes a link without following it, so it never reaches the link's target.
    std::filesystem::remove_all(marker());
    // The first round has no such file yet; remove() then returns false without an error.
    std::filesystem::remove(data() / "private");
    c.replace(marker());
    // Taken before the exit and without following links, so a link replaced by a copy of its
    // target would show as a change.
    const auto kind = std::filesystem::symlink_status(marker()).type();
    t.clear_session_marker();
    EXPECT_EQ(std::filesystem::symlink_status(marker()).type(), kind);
    ASSERT_FALSE(logs.records().empty());
    EXPECT_EQ(logs.records().back(),
              warn_line("telemetry: failed to clear session marker: not a regular file"));
  }
  // The last row linked to this file, so it shows that the exit did not delete or change the
  // target through the link.
  EXPECT_EQ(read_file(data() / "private"), "kept");
}

TEST_F(TelemetryTest, ABuildWithoutAKeySaysSoOnceAndDoesNothingElse) {
  Telemetry& t = make(TelemetrySettings{"https://collector.pelmora.test/collect", ""});
  EXPECT_FALSE(t.enabled());
  start(t);
  t.report_shell_error_event("x", std::nullopt, "/index.html");
  // A call that waits for its send must return here too, although no send is started.
  t.report_exception(crash_type, "boom", "stack", Wait::UntilDone);
  t.report_crash("boom", std::source_location::current());
  t.clear_session_marker();

  // Five calls follow the check of enabled(), yet only the start writes a line.
  expect_logs(logs.records(), {info_line("telemetry: disabled: this build has no collector key")});
  // A null context sets this state apart from a run that merely has no marker, where the context
  // exists without a marker path.
  EXPECT_EQ(t.context(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(data()));
  ASSERT_TRUE(recorder->wait_until_idle());
  EXPECT_TRUE(recorder->posted().empty());
}

struct PageErrorCase {
  std::string_view name;
  std::string message;
  // With nullopt the payload has no "stacktrace" key at all; any given text, even an empty one,
  // produces a frame.
  std::optional<std::string> stack;
  // Appended to the message as " (page=...)"; with nullopt the value is the message alone.
  std::optional<std::string> page;
  std::string exception;  // the encoded exception object
};

void PrintTo(const PageErrorCase& c, std::ostream* out) {
  *out << c.name;
}

// Gives each row of page error texts its own fixture, so every payload carries the first
// identifier and the limit on page errors starts unused.
class PageErrorPayload : public TelemetryTest,
                         public ::testing::WithParamInterface<PageErrorCase> {};

TEST_P(PageErrorPayload, IsWrittenByteForByte) {
  const PageErrorCase& c = GetParam();
  Telemetry& t = make();
  start(t);
  t.report_shell_error_event(c.message, c.stack, c.page);
  // Page errors are sent without waiting, so the recorder has to be asked before its first entry
  // is read.
  ASSERT_TRUE(recorder->wait_for(1));
  EXPECT_EQ(recorder->encoded().at(0),
            fmt::format(R"({{"exceptions":[{}],{}}})", c.exception, meta_text("2.1.3", first_id)));
}

// The stacktrace argument is a fragment that brings its own trailing comma, so leaving it out
// still gives valid JSON. Its place between context and timestamp keeps the keys sorted. All
// arguments must already be escaped for JSON.
std::string exception_text(std::string_view stacktrace, std::string_view value) {
  return fmt::format(
      R"({{"context":{{"platform":"windows"}},{}"timestamp":"{}","type":"ShellError","value":"{}"}})",
      stacktrace, fixed_timestamp, value);
}
// The whole stack text becomes the function of one single frame; it is not split into a frame per
// line.
std::string frames(std::string_view function) {
  return fmt::format(R"("stacktrace":{{"frames":[{{"filename":"native","function":"{}"}}]}},)",
                     function);
}

// Raw strings such as R"(Error: boom\n ...)" hold a backslash and an n, the JSON form of the line
// feed in the input. In "stack_not_utf8" the bytes ff and c3 are each replaced by one U+FFFD,
// written here as its bytes EF BF BD. Valid characters outside ASCII go out unescaped.
INSTANTIATE_TEST_SUITE_P(
    Cases, PageErrorPayload,
    ::testing::Values(
        PageErrorCase{"with_stack", "boom", "Error: boom\n    at index.html:3:9", "/index.html",
                      exception_text(frames(R"(Error: boom\n    at index.html:3:9)"),
                                     "boom (page=/index.html)")},
        PageErrorCase{"without_stack", "boom", std::nullopt, "/index.html",
                      exception_text("", "boom (page=/index.html)")},
        PageErrorCase{"empty_stack", "boom", "", "/index.html",
                      exception_text(frames(""), "boom (page=/index.html)")},
        PageErrorCase{"empty_page", "boom", std::nullopt, "", exception_text("", "boom")},
        PageErrorCase{"no_page", "boom", std::nullopt, std::nullopt, exception_text("", "boom")},
        PageErrorCase{"escapes_and_non_ascii", "\"引用\"\\ é", std::nullopt, "/設定.html",
                      exception_text("", R"(\"引用\"\\ é (page=/設定.html))")},
        // Texts are cut and cleaned as every outside text: a control but the stack's line feeds
        // becomes U+FFFD.
        PageErrorCase{
            "controls", "a\tb\x1b[0m", "at f\r\nat g", "/x\n",
            exception_text(frames("at f\uFFFD\\nat g"), "a\uFFFDb\uFFFD[0m (page=/x\uFFFD)")},
        PageErrorCase{"stack_not_utf8", "boom", "at \xff\xc3 here", std::nullopt,
                      exception_text(frames("at \xEF\xBF\xBD\xEF\xBF\xBD here"), "boom")}),
    [](const auto& test) { return std::string(test.param.name); });

TEST_F(TelemetryTest, ReportsBeforeStartUseTheFallbacksAndAFreshIdentifierEach) {
  Telemetry& t = make();
  // Waiting for each send settles the order of the two posts, so the first surely carries first_id
  // and the second second_id. Without a start there is no context, hence the version 0.1.0 and an
  // identifier drawn per report.
  t.report_exception(crash_type, "boom @ src/a.cpp:10:5", "frame 0", Wait::UntilDone);
  t.report_exception(crash_type, "again @ src/a.cpp:11:5", std::nullopt, Wait::UntilDone);
  ASSERT_TRUE(recorder->wait_for(2));
  EXPECT_EQ(
      recorder->encoded(),
      (std::vector<std::string>{
          fmt::format(
              R"({{"exceptions":[{{"context":{{"platform":"windows"}},)"
              R"("stacktrace":{{"frames":[{{"filename":"native","function":"frame 0"}}]}},)"
              R"("timestamp":"{}","type":"NativeCrash","value":"boom @ src/a.cpp:10:5"}}],{}}})",
              fixed_timestamp, meta_text("0.1.0", first_id)),
          fmt::format(
              R"({{"exceptions":[{{"context":{{"platform":"windows"}},)"
              R"("timestamp":"{}","type":"NativeCrash","value":"again @ src/a.cpp:11:5"}}],{}}})",
              fixed_timestamp, meta_text("0.1.0", second_id)),
      }));
}

// at() throws when a key is missing, so a payload without a session fails the test instead of
// giving an empty identifier.
std::string session_of(const json& payload) {
  return payload.at("meta").at("session").at("id").get<std::string>();
}

TEST_F(TelemetryTest, OneRunsReportsShareItsSessionId) {
  std::filesystem::create_directories(data());
  write_file(marker(), old_id);
  Telemetry& t = make();
  start(t);
  // Each detached send is awaited before the next report is made; otherwise the order of the
  // posts, which the checks below index, would be open.
  ASSERT_TRUE(recorder->wait_for(1));
  t.report_shell_error_event("boom", std::nullopt, "/index.html");
  ASSERT_TRUE(recorder->wait_for(2));
  // Needs no wait afterwards, because report_crash itself waits for its send.
  t.report_crash("fatal", std::source_location::current());

  const auto posted = recorder->posted();
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_TRUE(posted[0].payload.contains("events"));
  for (const auto& post : posted) EXPECT_EQ(session_of(post.payload), first_id);
  // Even the report about the earlier run belongs to this run's session; the old identifier
  // appears only among the event's attributes.
  EXPECT_NE(session_of(posted[0].payload), old_id);
}

TEST_F(TelemetryTest, CrashReportCarriesTheLocationAndThisThreadsStack) {
  Telemetry& t = make();
  // Taken once and handed to both reports, so the expected line and column are those of this
  // statement.
  const auto here = std::source_location::current();
  t.report_crash("boom", here);
  t.report_crash(std::nullopt, here);
  ASSERT_TRUE(recorder->wait_for(2));
  const std::string location = location_text(here);
  // The location is joined on with " @ ". A crash without a message gets a fixed text in its
  // place.
  const std::string values[] = {"boom @ " + location, "unknown panic payload @ " + location};
  const auto posted = recorder->posted();
  for (std::size_t i = 0; i < 2; ++i) {
    const json& exception = posted[i].payload.at("exceptions").at(0);
    EXPECT_EQ(exception.at("type"), "NativeCrash");
    EXPECT_EQ(exception.at("value"), values[i]);
    const json& frames = exception.at("stacktrace").at("frames");
    // Checked before indexing: the stack of many lines still travels as one frame.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].at("filename"), "native");
    // One line per frame, this test's program among them, named without its folder (which may
    // be a user's home).
    const std::string stack = frames[0].at("function").get<std::string>();
    EXPECT_NE(stack.find('\n'), std::string::npos) << stack;
    EXPECT_NE(stack.find("telemetry_unit_tests("), std::string::npos) << stack;
    EXPECT_EQ(stack.find('/'), std::string::npos) << stack;
  }
}

TEST_F(TelemetryTest, ACrashMessageIsCut) {
  Telemetry& t = make();
  const auto here = std::source_location::current();
  // A message of more than a million characters that ends in a terminal control sequence; the cut
  // drops that end.
  t.report_crash("failed: " + std::string(1 << 20, 'x') + "\x1b[2J", here);
  ASSERT_TRUE(recorder->wait_for(1));
  const std::string value =
      recorder->posted()[0].payload.at("exceptions").at(0).at("value").get<std::string>();
  // The limit includes the ellipsis: "failed: " takes 8 characters and the ellipsis 1, which
  // leaves report_text_characters - 9 for the x's. The location is added after the cut and so
  // stays whole.
  EXPECT_EQ(value, "failed: " + std::string(report_text_characters - 9, 'x') + "\u2026 @ " +
                       location_text(here));
}

TEST_F(TelemetryTest, SendsOnANamedThreadWithTheSettings) {
  Telemetry& t = make();
  // One detached and one waited report, since both kinds of send must use the named thread and the
  // given settings.
  t.report_shell_error_event("boom", std::nullopt, std::nullopt);
  t.report_exception(crash_type, "boom", std::nullopt, Wait::UntilDone);
  ASSERT_TRUE(recorder->wait_for(2));
  for (const auto& post : recorder->posted()) {
    EXPECT_EQ(post.thread_name, "faro-send");
    EXPECT_EQ(post.settings.collector_url, "https://collector.pelmora.test/collect");
    EXPECT_EQ(post.settings.collector_key, test_key);
  }
  // Shows that the name belongs to the sending threads and was not given to the calling one.
  EXPECT_NE(thread_name(), "faro-send");
}

TEST_F(TelemetryTest, CrashReportStopsWaitingWhenTheSendDoesNotEnd) {
  // Has to be set before make(), which copies the value into the environment.
  crash_wait = 50ms;
  Telemetry& t = make();
  recorder->hold();
  t.report_crash("boom", std::source_location::current());  // returns although the post is held
  // The recorder notes a post before it blocks, so the report is visible while the send still
  // hangs.
  ASSERT_TRUE(recorder->wait_for(1));
  recorder->release();
}

TEST_F(TelemetryTest, WaitedSendHandsItsExceptionToTheCaller) {
  // Built by hand because make() always installs the recorder's post.
  TelemetryEnvironment environment = fixed_environment(recorder);
  environment.post = [](const TelemetrySettings&, const json&) {
    throw std::runtime_error("the client broke");
  };
  Telemetry t(test_settings(), std::move(environment));
  // An exception that left the send thread uncaught would end the process. It reaches the waiting
  // caller instead, which logs it and returns normally.
  t.report_exception(crash_type, "boom", std::nullopt, Wait::UntilDone);
  expect_logs(logs.records(), {warn_line("telemetry: send thread panicked: the client broke")});
}

TEST_F(TelemetryTest, CrashOnASendThreadIsNotReported) {
  auto outer = recorder->post();
  TelemetryEnvironment environment = fixed_environment(recorder);
  // The post needs the address of a Telemetry that is itself built from this environment, so it
  // gets a shared slot that is filled once the object exists and before the first send.
  std::shared_ptr<Telemetry*> self = std::make_shared<Telemetry*>(nullptr);
  // Records the payload and then reports a crash from the send thread itself. If that were sent
  // too, its post would report the next crash, and so on without end.
  environment.post = [outer, self](const TelemetrySettings& settings, const json& payload) {
    outer(settings, payload);
    (*self)->report_crash("crash while sending", std::source_location::current());
  };
  Telemetry t(test_settings(), std::move(environment));
  *self = &t;
  t.report_exception(crash_type, "first", std::nullopt, Wait::UntilDone);
  ASSERT_TRUE(recorder->wait_until_idle());
  ASSERT_EQ(recorder->posted().size(), 1u);
  EXPECT_EQ(recorder->posted()[0].payload.at("exceptions").at(0).at("value"), "first");
}

// Logged once for a window in which reports are dropped, however many are lost.
const LogRecord page_errors_dropped =
    warn_line("telemetry: too many page error reports; dropping further ones for up to 10 s");

TEST_F(TelemetryTest, AtMostEightPageErrorSendsAreInFlight) {
  Telemetry& t = make();
  start(t);
  recorder->hold();  // the collector does not answer
  // The held recorder keeps every send in flight, so the first eight take all slots and the other
  // twelve are dropped with a single warning.
  for (int i = 0; i < 20; ++i) t.report_shell_error_event("boom", std::nullopt, "/index.html");
  ASSERT_TRUE(recorder->wait_for(max_page_error_sends));

  // Crash and unclean-exit reports are never counted against page errors.
  t.report_exception(crash_type, "crash", std::nullopt, Wait::Detached);
  // A ninth post arrives while all page error slots are taken, so the crash report does not wait
  // for one of them.
  ASSERT_TRUE(recorder->wait_for(max_page_error_sends + 1));

  // A new window, but the eight sends still hang.
  *steady_clock += page_error_window;
  // Dropped for want of a slot, not because of the window's count, and the cause of the second
  // warning in the expected log.
  t.report_shell_error_event("stuck", std::nullopt, std::nullopt);

  // The slots come back once the sends have ended; each thread frees its slot just after its
  // post returns, so a report may still be dropped for a moment.
  recorder->release();
  // Uses the real clock; the fixture's clock stands still while this loop runs.
  const auto until = std::chrono::steady_clock::now() + deadline;
  bool sent = false;
  while (!sent && std::chrono::steady_clock::now() < until) {
    // Tries that are still dropped add no log line, because this window has already had its
    // warning.
    t.report_shell_error_event("later", std::nullopt, std::nullopt);
    // Eight page errors and one crash are recorded already, so the tenth post is the first "later"
    // that got through.
    sent = recorder->wait_for(max_page_error_sends + 2, 10ms);
  }
  EXPECT_TRUE(sent);
  // One line per window that dropped reports, not one per report.
  expect_logs(logs.records(),
              {info_line(enabled_line(first_id)), page_errors_dropped, page_errors_dropped});
}

// A page may send many huge reports: each text is cut, and only eight a window go out.
TEST_F(TelemetryTest, HugePageErrorsAreCutAndEightAWindowGoOut) {
  Telemetry& t = make();
  start(t);
  const std::string huge(1u << 20, 'x');
  // The recorder is not on hold, so slots may come free between calls. That still only eight of
  // the thirty go out shows that the window has a limit of its own.
  for (int i = 0; i < 30; ++i) t.report_shell_error_event(huge, huge, huge);
  ASSERT_TRUE(recorder->wait_for(max_page_error_sends));
  ASSERT_TRUE(recorder->wait_until_idle());

  // The ellipsis counts as one character of the limit, so the kept text is one shorter.
  const std::string cut = std::string(report_text_characters - 1, 'x') + "\u2026";
  const auto posted = recorder->posted();
  ASSERT_EQ(posted.size(), max_page_error_sends);
  for (const auto& post : posted) {
    const json& exception = post.payload.at("exceptions").at(0);
    // Message and page are cut one by one before they are joined, so the page part survives a
    // message of any length.
    EXPECT_EQ(exception.at("value"), cut + " (page=" + cut + ")");
    EXPECT_EQ(exception.at("stacktrace").at("frames").at(0).at("function"), cut);
  }
  expect_logs(logs.records(), {info_line(enabled_line(first_id)), page_errors_dropped});

  *steady_clock += page_error_window;
  // With the clock moved on by one window and all sends ended, reports are accepted again.
  t.report_shell_error_event("next window", std::nullopt, std::nullopt);
  EXPECT_TRUE(recorder->wait_for(max_page_error_sends + 1));
}

}  // namespace
}  // namespace pelmora_desktop::telemetry::testing
