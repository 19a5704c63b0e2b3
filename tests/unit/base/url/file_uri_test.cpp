// The one reader of file URIs, which the file picker, a drop of files and the download
// destinations share: the local path a URI names, or none.
#include "src/base/url/file_uri.h"

#include <gtest/gtest.h>

#include <string>

namespace pelmora_desktop::base {
namespace {

TEST(LocalPathFromFileUri, OnlyALocalFilesUriGivesItsPath) {
  struct Case {
    std::string uri;
    std::optional<std::filesystem::path> path;
  } cases[] = {
      {"file:///tmp/a.txt", "/tmp/a.txt"},
      {"FILE:///tmp/a.txt", "/tmp/a.txt"},
      {"file://localhost/tmp/a.txt", "/tmp/a.txt"},
      {"file://LocalHost/tmp/a.txt", "/tmp/a.txt"},
      {"file:/tmp/a.txt", "/tmp/a.txt"},
      // The escapes stand for the name's bytes, UTF-8 or not; each is decoded once.
      {"file:///tmp/a%20b%E3%81%82.txt", "/tmp/a b\u3042.txt"},
      {"file:///tmp/raw-%FF.bin", "/tmp/raw-\xFF.bin"},
      {"file:///tmp/100%2541", "/tmp/100%41"},
      {"file:///tmp/%3Fq%23f", "/tmp/?q#f"},
      // Another host's file is not the local file of the same path.
      {"file://otherhost/tmp/a", std::nullopt},
      {"file://localhost.localdomain/tmp/a", std::nullopt},
      {"file://local%68ost/tmp/a", std::nullopt},
      {"file://localhost", std::nullopt},
      // A query or a fragment is no part of a file's name.
      {"file:///tmp/a?b", std::nullopt},
      {"file:///tmp/a#b", std::nullopt},
      {"file://localhost/tmp/a?", std::nullopt},
      // Broken escapes, an escaped "/" and a NUL name no file.
      {"file:///tmp/a%2", std::nullopt},
      {"file:///tmp/a%zz", std::nullopt},
      {"file:///tmp/a%2Fb", std::nullopt},
      {"file:///home/u/x%2f..%2f..%2fetc%2fshadow", std::nullopt},
      {"file:///tmp/a%00b", std::nullopt},
      {std::string("file:///tmp/a\0b", 15), std::nullopt},
      // Not a local file's URI, or not read as one by the parser's leniency.
      {"file:relative.txt", std::nullopt},
      {" file:///tmp/a", std::nullopt},
      {"fi\tle:///tmp/a", std::nullopt},
      {"https://example.test/a.txt", std::nullopt},
      {"sftp://host/tmp/a.txt", std::nullopt},
      {"/tmp/a.txt", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(local_path_from_file_uri(c.uri), c.path) << c.uri;
}

}  // namespace
}  // namespace pelmora_desktop::base
