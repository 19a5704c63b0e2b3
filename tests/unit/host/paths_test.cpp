/*
 * Checks how XdgPaths turns environment variables into the application's data, log and web view
 * folders. paths_with supplies a made-up environment through the lookup function XdgPaths takes,
 * so the real one plays no part in the results. The parameterised test covers lookups that
 * succeed; the others cover a missing base folder and show that asking for a path leaves the disk
 * alone.
 */
#include "src/host/paths.h"

#include <gtest/gtest.h>

#include <map>

namespace pelmora_desktop::host {
namespace {

using Env = std::map<std::string, std::string>;

// The lookup owns its copy of the map, so it stays valid after this function returns. The first
// argument is the folder name placed under each base.
XdgPaths paths_with(Env env) {
  return XdgPaths("ltd.trivane.pelmoraApp",
                  [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
                    auto it = env.find(std::string(name));
                    // An absent variable gives nullopt while an empty one gives "", so tests can
                    // tell the two apart even though XdgPaths treats them alike.
                    if (it == env.end()) return std::nullopt;
                    return it->second;
                  });
}

struct FolderCase {
  // Becomes the end of the test's name, so it has to be unique and free of spaces and punctuation
  // other than underscores.
  const char* name;
  Env env;
  const char* data;
  const char* logs;
  const char* web_view_data;
  const char* web_view_cache;
};

class FolderTest : public ::testing::TestWithParam<FolderCase> {};

// The state folder serves two purposes: with XDG_STATE_HOME=/s the web view's data lies in
// /s/ltd.trivane.pelmoraApp and the logs in "logs" beneath it.
TEST_P(FolderTest, MapsEachFolder) {
  const auto& c = GetParam();
  auto paths = paths_with(c.env);
  EXPECT_EQ(paths.app_data_dir().value(), c.data);
  EXPECT_EQ(paths.app_log_dir().value(), c.logs);
  EXPECT_EQ(paths.web_view_data_dir().value(), c.web_view_data);
  EXPECT_EQ(paths.web_view_cache_dir().value(), c.web_view_cache);
}

// The last case has no HOME at all: it is needed only where a variable is unset or invalid.
INSTANTIATE_TEST_SUITE_P(
    Xdg, FolderTest,
    ::testing::Values(
        FolderCase{"defaults_from_home",
                   {{"HOME", "/home/u"}},
                   "/home/u/.local/share/ltd.trivane.pelmoraApp",
                   "/home/u/.local/state/ltd.trivane.pelmoraApp/logs",
                   "/home/u/.local/state/ltd.trivane.pelmoraApp",
                   "/home/u/.cache/ltd.trivane.pelmoraApp"},
        FolderCase{"variables_win_over_home",
                   {{"HOME", "/home/u"},
                    {"XDG_DATA_HOME", "/d"},
                    {"XDG_STATE_HOME", "/s"},
                    {"XDG_CACHE_HOME", "/c"}},
                   "/d/ltd.trivane.pelmoraApp",
                   "/s/ltd.trivane.pelmoraApp/logs",
                   "/s/ltd.trivane.pelmoraApp",
                   "/c/ltd.trivane.pelmoraApp"},
        // Empty and relative values are invalid under the XDG rules and count as unset.
        FolderCase{"empty_and_relative_values_ignored",
                   {{"HOME", "/home/u"},
                    {"XDG_DATA_HOME", ""},
                    {"XDG_STATE_HOME", "relative/state"},
                    {"XDG_CACHE_HOME", "./cache"}},
                   "/home/u/.local/share/ltd.trivane.pelmoraApp",
                   "/home/u/.local/state/ltd.trivane.pelmoraApp/logs",
                   "/home/u/.local/state/ltd.trivane.pelmoraApp",
                   "/home/u/.cache/ltd.trivane.pelmoraApp"},
        FolderCase{"variables_without_home",
                   {{"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/c"}},
                   "/d/ltd.trivane.pelmoraApp",
                   "/s/ltd.trivane.pelmoraApp/logs",
                   "/s/ltd.trivane.pelmoraApp",
                   "/c/ltd.trivane.pelmoraApp"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(XdgPaths, FailsWithoutAbsoluteHomeWhenADefaultIsNeeded) {
  // HOME missing, empty and relative: each leaves no absolute folder on which to build a default.
  for (Env env : {Env{}, Env{{"HOME", ""}}, Env{{"HOME", "home/u"}}}) {
    auto paths = paths_with(env);
    auto data = paths.app_data_dir();
    ASSERT_FALSE(data.has_value());
    EXPECT_EQ(data.error().code, PathError::Code::NoBaseFolder);
    EXPECT_FALSE(data.error().message.empty());
    EXPECT_FALSE(paths.app_log_dir().has_value());
    EXPECT_FALSE(paths.web_view_cache_dir().has_value());
  }
}

TEST(XdgPaths, CreatesNothing) {
  auto root = std::filesystem::temp_directory_path() / "pelmora-paths-test-absent";
  // Clears what an earlier run may have left, which would fail the final check without cause.
  std::filesystem::remove_all(root);
  auto paths = paths_with({{"HOME", root.string()}});
  // Both lookups must succeed, or the folder's absence would prove nothing. With only HOME set,
  // both paths lie under root, so checking root covers them.
  ASSERT_TRUE(paths.app_log_dir().has_value());
  ASSERT_TRUE(paths.app_data_dir().has_value());
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace pelmora_desktop::host
