// Fatal internal errors of a child process with telemetry installed as start-up installs it,
// against the collector's stand-in over https: what reaches the collector and how the child ends.
#include <dlfcn.h>
#include <link.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <pelmora/build_settings.h>
#include "tests/support/files.h"
#include "tests/support/standin/collector.h"
#include "tests/unit/program/child_process.h"

namespace pelmora_desktop {
namespace {

using ::pelmora_desktop::test_support::standin::CollectorStandin;
using ::pelmora_desktop::testing::read_file;
using ::pelmora_desktop::testing::TempFolder;
using startup_test::ChildResult;
using startup_test::run_child;

enum class Key { Build, None };
enum class Collector { Answers, Stalls };
enum class Libcurl { Loads, DoesNotLoad };

// The rows use designated initializers, which C++ accepts only in declaration order, so moving a
// field here can break the table. A row states just what differs from the defaults.
struct CrashCase {
  std::string_view name;
  const char* mode;
  const char* helper = STARTUP_HELPER_PATH;
  Key key = Key::Build;
  Collector collector = Collector::Answers;
  Libcurl libcurl = Libcurl::Loads;
  // The one report's value; none: nothing may reach the collector.
  std::optional<std::string_view> value_pattern = std::nullopt;
  // Matched from start to end, so an unexpected extra line fails the case. The GTK row therefore
  // allows earlier lines explicitly with "(.*\n)?".
  std::string_view stderr_pattern;  // the whole of standard error
  // Compared in every case together with the signal, so a row that expects a signal must also
  // clear this default, as allocation_failure does.
  std::optional<int> exit_code = 101;
  std::optional<int> signal = std::nullopt;
  // Searched for as plain text, unlike the two patterns, so its brackets and dots need no
  // escaping.
  std::optional<std::string_view> log_line = std::nullopt;  // besides the helper's own
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// CrashCase.
void PrintTo(const CrashCase& c, std::ostream* out) {
  *out << c.name;
}

// Patterns are POSIX extended expressions; "\n" in them is a real line break. A report names the
// source file without its folder (the build's, which may be a user's home); standard error keeps
// the whole path.
const CrashCase crash_cases[] = {
    {.name = "throwing_task",
     .mode = "task-throws",
     .value_pattern = "runtime: a task failed: upload table corrupted @ runtime[.]cpp:[0-9]+:"
                      "[0-9]+",
     .stderr_pattern = "fatal internal error in thread 'pelmora-work-[0-9]+' at [^ ]*runtime[.]cpp:"
                       "[0-9]+:[0-9]+: runtime: a task failed: upload table corrupted\n"},
    {.name = "gtk_signal_callback",
     .mode = "window-destroy-throws",
     .helper = GTK_CALLBACK_HELPER_PATH,
     .value_pattern = "window destroy: window handler broke @ window_gtk[.]cpp:[0-9]+:[0-9]+",
     // GTK and WebKit may warn about the display first.
     .stderr_pattern = "(.*\n)?fatal internal error in thread 'main' at [^ ]*window_gtk[.]cpp:"
                       "[0-9]+:[0-9]+: window destroy: window handler broke\n"},
    {.name = "uncaught_exception",
     .mode = "uncaught",
     .value_pattern = "uncaught exception: escaped main @ fatal[.]cpp:[0-9]+:[0-9]+",
     .stderr_pattern = "fatal internal error in thread 'main' at [^ ]*fatal[.]cpp:[0-9]+:[0-9]+: "
                       "uncaught exception: escaped main\n"},
    {.name = "configuration_thread",
     .mode = "start-up-context-fatal",
     .value_pattern = "context broke @ startup_helper[.]cpp:[0-9]+:[0-9]+",
     .stderr_pattern = "fatal internal error in thread 'app-context' at [^ ]*startup_helper[.]cpp:"
                       "[0-9]+:[0-9]+: context broke\n"
                       "pelmora: the generated application context failed during its creation\n"},
    {.name = "stalled_collector",
     .mode = "main-fatal",
     .collector = Collector::Stalls,
     .value_pattern = "boom on main @ startup_helper[.]cpp:[0-9]+:[0-9]+",
     .stderr_pattern = "fatal internal error in thread 'main' at [^ ]*startup_helper[.]cpp:[0-9]+:"
                       "[0-9]+: boom on main\n",
     .log_line = "[WARN][pelmora_desktop::telemetry] telemetry: failed to send payload: "},
    {.name = "on_a_send_thread",
     .mode = "send-thread-fatal",
     .stderr_pattern = "fatal internal error in thread 'faro-send' at [^ ]*startup_helper[.]cpp:"
                       "[0-9]+:[0-9]+: the send broke\n"},
    {.name = "without_libcurl",
     .mode = "main-fatal",
     .libcurl = Libcurl::DoesNotLoad,
     .stderr_pattern = "fatal internal error in thread 'main' at [^ ]*startup_helper[.]cpp:[0-9]+:"
                       "[0-9]+: boom on main\n",
     .log_line = "[WARN][pelmora_desktop::telemetry] telemetry: failed to build HTTP client: "
                 "libcurl could not be loaded: libcurl.so.4 has no curl_"},
    {.name = "without_a_key",
     .mode = "main-fatal",
     .key = Key::None,
     .stderr_pattern = "fatal internal error in thread 'main' at [^ ]*startup_helper[.]cpp:[0-9]+:"
                       "[0-9]+: boom on main\n"},
    {.name = "allocation_failure",
     .mode = "alloc-new",
     .stderr_pattern = "memory allocation of 4611686018427387904 bytes failed\n",
     .exit_code = std::nullopt,
     .signal = SIGABRT},
};

class CrashReport : public ::testing::TestWithParam<CrashCase> {
 protected:
  void SetUp() override {
    auto started = CollectorStandin::start(std::string(build_settings::collector_key));
    // A fatal failure here skips the test body but not TearDown, which is why TearDown checks the
    // pointer.
    ASSERT_TRUE(started.has_value()) << started.error().message;
    collector = std::move(*started);
  }
  void TearDown() override {
    if (collector) collector->stop();
  }

  std::unique_ptr<CollectorStandin> collector;
  TempFolder folder{"pelmora-crash-report"};
};

TEST_P(CrashReport, IsSentOnceAndWaitedForBeforeTheProcessEnds) {
  const CrashCase& c = GetParam();
  if (c.signal == SIGABRT && !PELMORA_ALLOC_FAILURE_LINKED) {
    GTEST_SKIP() << "sanitizer builds keep their own allocator";
  }
  // Must come before the child starts, because its report may arrive at any moment after that.
  if (c.collector == Collector::Stalls) collector->stall();
  const auto log_file = folder.path() / "helper.log";
  std::string program = c.helper;
  // The order is fixed: gtk_callback_helper reads the log path as argv[3] and derives its home
  // folder from it.
  std::vector<std::string> arguments{
      c.mode, c.key == Key::Build ? "--telemetry" : "--telemetry-without-key", log_file.string()};
  if (c.libcurl == Libcurl::DoesNotLoad) {
    // What the child finds first under libcurl's name is the C library, which has no curl_
    // functions.
    const auto libraries = folder.path() / "lib";
    std::filesystem::create_directory(libraries);
    // RTLD_NOLOAD yields a handle only for a library already in this process, and its link map
    // gives the real path of the C library, so no system folder is written into the test. The
    // handle still counts as a reference, hence the dlclose.
    void* libc = dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    link_map* libc_map = nullptr;
    ASSERT_TRUE(libc != nullptr && dlinfo(libc, RTLD_DI_LINKMAP, &libc_map) == 0);
    std::filesystem::create_symlink(libc_map->l_name, libraries / "libcurl.so.4");
    dlclose(libc);
    // env sets the variable for the child alone and leaves this process's environment as it is.
    // The arguments become LD_LIBRARY_PATH=..., the helper, the mode, the flag and the log path,
    // so the helper still sees its own three. The list copies the helper's path, so this has to
    // precede the reassignment of program.
    arguments.insert(arguments.begin(), {"LD_LIBRARY_PATH=" + libraries.string(), program});
    program = "/usr/bin/env";
  }
  ChildResult child = run_child(program, arguments);
  // Released only after the child's run: a stalled collector gives no answer while the child
  // lives, so the child has to give up waiting by itself and still end with 101.
  collector->release();

  ASSERT_EQ(child.spawn_error, "");
  ASSERT_FALSE(child.timed_out) << "standard error so far: " << child.err;
  EXPECT_EQ(child.exit_code, c.exit_code) << child.err;
  EXPECT_EQ(child.term_signal, c.signal) << child.err;
  EXPECT_THAT(child.err, ::testing::MatchesRegex(std::string(c.stderr_pattern)));

  // The log was written up to the end, the send's own line included.
  const std::string log = read_file(log_file);
  // The line break after the mode keeps a longer mode name with the same beginning from matching.
  EXPECT_THAT(log, ::testing::HasSubstr(std::string("[helper] helper: ") + c.mode + "\n"));
  if (c.log_line) {
    EXPECT_THAT(log, ::testing::HasSubstr(std::string(*c.log_line)));
  }
  EXPECT_EQ(log.find(build_settings::collector_key), std::string::npos);

  const auto requests = collector->requests();
  // Here an absent pattern is an expectation of its own: a single request fails the case. The
  // stalled row does have a pattern, so its request must be recorded although the child got no
  // answer.
  if (!c.value_pattern) {
    EXPECT_TRUE(requests.empty()) << requests.size() << " requests";
    return;
  }
  // Exactly one, so a report sent twice fails too; the assertion also guards the indexing below.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), build_settings::collector_key);
  // With exceptions turned off, a malformed body gives a discarded value, which fails the next
  // assertion and prints the body instead of throwing.
  const auto payload = nlohmann::json::parse(requests[0].body, nullptr, false);
  ASSERT_TRUE(payload.is_object()) << requests[0].body;
  ASSERT_EQ(payload.value("exceptions", nlohmann::json::array()).size(), 1u) << payload;
  const nlohmann::json& exception = payload["exceptions"][0];
  EXPECT_EQ(exception.value("type", ""), "NativeCrash");
  EXPECT_THAT(exception.value("value", ""), ::testing::MatchesRegex(std::string(*c.value_pattern)));
  // A missing stacktrace falls back to an empty object and missing frames to null, so either one
  // fails the array check below.
  const nlohmann::json frames =
      exception.value("stacktrace", nlohmann::json::object()).value("frames", nlohmann::json());
  ASSERT_TRUE(frames.is_array() && frames.size() == 1) << exception;
  // The whole stack travels as text in the function field of this single frame, so the checks
  // below search within that text.
  const nlohmann::json& frame = frames[0];
  EXPECT_EQ(frame.value("filename", ""), "native");
  // Exported names make the stack readable: the report's own frame is there by name.
  EXPECT_THAT(frame.value("function", ""), ::testing::HasSubstr("report_crash")) << frame;
  // Programs and libraries are named without their folders, which may be a user's home.
  EXPECT_EQ(frame.value("function", "").find('/'), std::string::npos) << frame;
}

// The row's name becomes part of the test's name, so it must be unique and consist of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, CrashReport, ::testing::ValuesIn(crash_cases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora_desktop
