// The program's start-up when the GTK back end cannot build the application: the process ends
// through the fatal path with the host's text and exit code 101, however far the build got.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <string>

#include "src/fatal.h"
#include "src/host/gtk/backend_gtk.h"
#include "src/startup.h"
#include "tests/integration/host/host_fixture.h"

namespace pelmora_desktop::testing {
namespace {

struct BuildFailure {
  const char* name;
  // Runs in the child before start-up, with the child's home.
  std::function<void(const std::filesystem::path& home)> prepare;
  const char* report;  // what standard error must show
  friend void PrintTo(const BuildFailure& failure, std::ostream* out) { *out << failure.name; }
};

const BuildFailure build_failures[] = {
    // Before the host core exists.
    {"WithoutADisplay",
     [](const std::filesystem::path&) {
       unsetenv("DISPLAY");
       unsetenv("WAYLAND_DISPLAY");
     },
     "error while building the application: GTK could not open the display"},
    // Inside the host core: its log facility has nowhere to write.
    {"WithALogFolderUnderAFile",
     [](const std::filesystem::path& home) {
       write_file(home / "not-a-folder", "");
       setenv("XDG_STATE_HOME", (home / "not-a-folder" / "state").c_str(), 1);
     },
     "error while building the application: log: failed to create log folder "},
    // After the host core: the web views have no cache folder.
    {"WithoutACacheFolder",
     [](const std::filesystem::path& home) {
       setenv("XDG_STATE_HOME", (home / "state").c_str(), 1);
       setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
       setenv("HOME", "not/absolute", 1);
     },
     "error while building the application: web views: XDG_CACHE_HOME is not set and HOME is not "
     "an absolute path"},
};

class StartUpTest : public HostTest, public ::testing::WithParamInterface<BuildFailure> {};

TEST_P(StartUpTest, AFailedBuildEndsThroughTheFatalPath) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        GetParam().prepare(home());
        install_fatal_path();
        // The process ends on the fatal path: this child's home goes first.
        set_fatal_handler([previous = take_fatal_handler()](const FatalInfo& info) {
          std::error_code ignored;
          std::filesystem::remove_all(home(), ignored);
          previous(info);
        });
        host::gtk::BackendGtk backend;
        run(backend);
      },
      ::testing::ExitedWithCode(101), GetParam().report);
}

INSTANTIATE_TEST_SUITE_P(Cases, StartUpTest, ::testing::ValuesIn(build_failures),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelmora_desktop::testing
