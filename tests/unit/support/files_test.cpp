// The scratch folder: private, and gone afterwards even where a test took permissions away.
#include "tests/support/files.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace pelmora_desktop::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempFolder, IsFreshAndGoesWithEverythingInIt) {
  fs::path kept;
  {
    TempFolder folder("pelmora-files-test");
    TempFolder other("pelmora-files-test");
    kept = folder.path();
    EXPECT_NE(folder.path(), other.path());
    EXPECT_TRUE(fs::is_empty(folder.path()));

    const auto written = folder.write("deep/er/notes.txt", "first");
    EXPECT_EQ(written, folder.path() / "deep/er/notes.txt");
    EXPECT_EQ(read_file(written), "first");
    folder.write("deep/er/notes.txt", "2");
    EXPECT_EQ(read_file(written), "2") << "a write replaces, never appends";

    // A folder without any permission, inside one without write permission.
    fs::permissions(folder.path() / "deep/er", fs::perms::none);
    fs::permissions(folder.path() / "deep", fs::perms::owner_read | fs::perms::owner_exec);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(ReadFile, IsEmptyForAFileThatIsNotThere) {
  TempFolder folder;
  EXPECT_EQ(read_file(folder.path() / "absent"), "");
  write_file(folder.path() / "bytes", std::string("a\0b", 3));
  EXPECT_EQ(read_file(folder.path() / "bytes"), std::string("a\0b", 3));
}

}  // namespace
}  // namespace pelmora_desktop::testing
