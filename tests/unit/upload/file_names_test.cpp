/*
 * Checks the name shown for an upload path: its last component, the whole path when that component
 * is "..", and U+FFFD in place of a byte that is not valid UTF-8.
 */
#include "src/upload/file_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace pelmora_desktop::upload {
namespace {

TEST(FileNames, PathDisplayName) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/写真.jpg", "写真.jpg"},
      {"/home/u/dir/", "dir"},
      {"/", "/"},
      {"/home/u/..", "/home/u/.."},
      {std::string("/home/u/bad\xfe.txt"), "bad\xEF\xBF\xBD.txt"},
      {std::string("/home/\xff/..", 10), "/home/\xEF\xBF\xBD/.."},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(path_display_name(path), name) << path;
}

}  // namespace
}  // namespace pelmora_desktop::upload
