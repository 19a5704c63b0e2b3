/*
 * Writes real files into a scratch folder, archives them and judges the result with independent
 * ZIP readers, so that the writer is not checked against itself. Header fields are read back
 * through minizip, while the block and thread tests hand the archive to the unzip command.
 * Failures are compared as whole error values, message text included. The detail overload takes
 * options that lower the offset limit or set the number of threads, which brings the 4 GiB and
 * concurrency rules within reach of small inputs. Generated contents are pseudo-random but the
 * same on every run.
 */
#include "src/upload/zip_writer.h"

#include <fcntl.h>
#include <minizip/unzip.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "src/upload/zip_deflate.h"
#include "tests/support/command.h"
#include "tests/support/fake_upload_services.h"

namespace pelmora_desktop::upload {
namespace {

using testing::ScratchDir;

// What the tests compare for one entry. read_zip fills it by position, so a field added or moved
// here must be moved in that initializer too.
struct ReadEntry {
  std::string name;
  std::string contents;
  unsigned long method = 0;
  unsigned long flag = 0;
  unsigned long dos_date = 0;
  // The upper 16 bits hold the Unix mode, which is why the test shifts by 16 before comparing.
  unsigned long external_fa = 0;
  unsigned long made_by = 0;
  unsigned long extra_size = 0;
};

// Reads an archive back with minizip's reader, entry by entry.
std::vector<ReadEntry> read_zip(const std::filesystem::path& archive) {
  std::vector<ReadEntry> entries;
  unzFile zip = unzOpen64(archive.c_str());
  // ADD_FAILURE records the failure without leaving the function, as ASSERT macros cannot be used
  // where a value is returned. The list may then be short, so callers check its size before
  // indexing.
  if (zip == nullptr) {
    ADD_FAILURE() << "not a readable ZIP archive: " << archive;
    return entries;
  }
  // Any result but UNZ_OK ends the walk, the normal end of the list as well as an error, so a
  // damaged directory shows up as a wrong entry count in the caller.
  for (int rc = unzGoToFirstFile(zip); rc == UNZ_OK; rc = unzGoToNextFile(zip)) {
    unz_file_info64 info{};
    char name[512] = {};
    if (unzGetCurrentFileInfo64(zip, &info, name, sizeof name, nullptr, 0, nullptr, 0) != UNZ_OK) {
      ADD_FAILURE() << "entry info unreadable";
      break;
    }
    ReadEntry entry{name,
                    {},
                    info.compression_method,
                    info.flag,
                    info.dosDate,
                    info.external_fa,
                    info.version,
                    info.size_file_extra};
    if (unzOpenCurrentFile(zip) != UNZ_OK) {
      ADD_FAILURE() << "entry data unreadable: " << name;
      break;
    }
    char buffer[4096];
    int n = 0;
    // The entry has to be read to its end: minizip compares the CRC on close only once all the
    // data has been consumed. A negative count is a read error, which the check after the loop
    // tells apart from the end at 0.
    while ((n = unzReadCurrentFile(zip, buffer, sizeof buffer)) > 0)
      entry.contents.append(buffer, n);
    EXPECT_EQ(n, 0) << "CRC or data error in " << name;
    EXPECT_EQ(unzCloseCurrentFile(zip), UNZ_OK) << "CRC mismatch in " << name;
    entries.push_back(std::move(entry));
  }
  unzClose(zip);
  return entries;
}

std::string repeated(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(WriteZipArchive, EntriesInOrderWithFixedTimeModeAndNames) {
  ScratchDir dir;
  // Ten three-byte characters and five ASCII bytes make 35 bytes a line, so 4000 lines give
  // 140,000 bytes of very repetitive text.
  const std::string report = repeated("四半期の報告書です。line\n", 4000);
  const auto a = dir.write("one/a.txt", "hello");
  const auto jp = dir.write("two/資料/報告書.txt", report);
  const auto empty = dir.write("empty.bin", "");
  const auto target = dir.write("three/real.png", "\x89PNG....");
  const auto link = dir.path() / "link.png";
  std::filesystem::create_symlink(target, link);
  // The byte 0xFF cannot occur in UTF-8. The entry name is expected to carry U+FFFD (EF BF BD) in
  // its place, which makes the name non-ASCII and so sets its UTF-8 flag.
  const auto bad_name = dir.write(std::filesystem::path(std::string("bad\xff.txt")), "x");
  // The sources' own times and modes must not leak into the archive.
  std::filesystem::last_write_time(
      a, std::filesystem::file_time_type::clock::now() - std::chrono::hours(24 * 400));
  // Mode 0400 still lets the owner read the file, yet its entry must show 0644 like the others.
  std::filesystem::permissions(jp, std::filesystem::perms::owner_read);

  const auto archive = dir.path() / "out.zip";
  auto written = write_zip_archive_blocking(archive, {a, jp, empty, link, bad_name});
  ASSERT_TRUE(written.has_value()) << upload_error_diagnostic(written.error());
  EXPECT_EQ(*written, archive);

  const auto entries = read_zip(archive);
  struct Expected {
    std::string name;
    std::string contents;
    bool utf8_flag;
  };
  const std::vector<Expected> expected = {
      {"a.txt", "hello", false},          {"報告書.txt", report, true}, {"empty.bin", "", false},
      {"link.png", "\x89PNG....", false},  // a link is followed and keeps its own name
      {"bad\xEF\xBF\xBD.txt", "x", true},
  };
  // Fatal on purpose of the loop below, which indexes both lists with the same counter.
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(entries[i].name, expected[i].name);
    // Compared inside EXPECT_TRUE, so a mismatch does not print two 140,000-byte strings.
    EXPECT_TRUE(entries[i].contents == expected[i].contents);
    // Holds for the empty file as well: it is deflated, not stored.
    EXPECT_EQ(entries[i].method, 8u);       // Deflate
    EXPECT_EQ(entries[i].flag & 0x6u, 0u);  // level 6 is the "normal" sub-type
    EXPECT_EQ(entries[i].flag & 0x1u, 0u);  // no encryption
    // Bit 11 declares the name to be UTF-8. It is expected only where the name has non-ASCII
    // characters.
    EXPECT_EQ((entries[i].flag & 0x800u) != 0, expected[i].utf8_flag);
    // The upper half packs the date as (year - 1980) << 9 | month << 5 | day, so 0 | 1 << 5 | 1 =
    // 0x0021; the lower half, the time, is 0.
    EXPECT_EQ(entries[i].dos_date, 0x00210000u);  // 1980-01-01 00:00:00
    EXPECT_EQ(entries[i].external_fa >> 16, 0100644u);
    EXPECT_EQ(entries[i].made_by >> 8, 3u);  // Unix
    EXPECT_EQ(entries[i].extra_size, 0u);    // no ZIP64 record
  }
  // The bound is the size of the report alone, so the whole archive, headers and other entries
  // included, has to be smaller than that one source.
  EXPECT_LT(std::filesystem::file_size(archive), report.size()) << "the text was not deflated";
}

TEST(WriteZipArchive, LeftoverArchiveIsReplaced) {
  ScratchDir dir;
  const auto archive = dir.path() / "archive.zip";
  ASSERT_TRUE(write_zip_archive_blocking(archive, {dir.write("old.txt", "old")}).has_value());
  // Same path, different source: the second call must start afresh, neither failing on the
  // existing file nor adding to its entries.
  ASSERT_TRUE(write_zip_archive_blocking(archive, {dir.write("new.txt", "new")}).has_value());
  const auto entries = read_zip(archive);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "new.txt");
}

TEST(WriteZipArchive, FailuresNameTheStepAndTheCause) {
  ScratchDir dir;
  const auto a = dir.write("x/a.txt", "1");
  // Entries are named by the last path component, so x/a.txt and y/a.txt collide although the
  // paths differ.
  const auto same_name = dir.write("y/a.txt", "2");
  const auto folder = dir.path() / "folder";
  std::filesystem::create_directory(folder);
  const auto fifo = dir.path() / "pipe";
  // Nothing ever opens this pipe for writing, so a plain blocking open for reading would hang the
  // test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto missing = dir.path() / "gone" / "missing.txt";
  // A sparse file one byte past the entry limit: no 4 GiB is written to disk.
  const auto huge = dir.path() / "huge.bin";
  {
    const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxZipEntryBytes) + 1), 0);
    ::close(fd);
  }

  struct Case {
    std::string name;
    std::filesystem::path archive;
    std::vector<std::filesystem::path> sources;
    UploadError expected;
  };
  const auto out = dir.path() / "out.zip";
  // A source that cannot be read gives a file_read_error starting with its full path; trouble with
  // the archive itself gives a validation_error whose prefix names the step.
  const std::vector<Case> cases = {
      {"second entry of the same name",
       out,
       {a, same_name},
       UploadError::validation_error(
           "ZIPエントリ追加に失敗: invalid Zip archive: Duplicate filename")},
      {"missing source names the full path",
       out,
       {a, missing},
       UploadError::file_read_error(missing.string() + ": No such file or directory")},
      {"a directory is not a file",
       out,
       {folder},
       UploadError::file_read_error(folder.string() + ": Is a directory")},
      {"a FIFO is refused rather than waited on",
       out,
       {fifo},
       UploadError::file_read_error(fifo.string() + ": not a regular file")},
      {"an entry of 0xFFFFFFFF bytes is refused before anything is written",
       out,
       {huge},
       UploadError::validation_error("ZIP書き込みに失敗: Large file option has not been set")},
      {"archive in a missing folder",
       dir.path() / "nowhere" / "out.zip",
       {a},
       UploadError::validation_error("ZIPファイル作成に失敗: No such file or directory")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto written = write_zip_archive_blocking(c.archive, c.sources);
    // Fatal because error() may only be asked of a failed result; it also ends the remaining
    // cases.
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), c.expected);
  }
}

// Deflate cannot shrink random bytes, so an archive can outgrow the sum of its sources, which the
// size check passed. No entry and no central directory may then start at the offset limit.
TEST(WriteZipArchive, NothingStartsAtTheOffsetLimit) {
  ScratchDir dir;
  const auto noise = [&](const std::string& name, std::size_t size) {
    std::string bytes(size, '\0');
    // Xorshift generator seeded from the size, so equal sizes give equal bytes. That does not help
    // the two 600-byte files shrink, since each entry is deflated by itself.
    std::uint32_t state = 2463534242u + static_cast<std::uint32_t>(size);
    for (char& byte : bytes) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      byte = static_cast<char>(state);
    }
    return dir.write(name, bytes);
  };
  constexpr std::uint64_t limit = 1000;
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> sources;
    std::size_t entries;  // written before the refusal, or in the archive when it fits
    bool fits;
  };
  // With the limit at 1000, 1200 bytes of noise push the second entry past it. Two files of 600
  // let the second start a little after 600 but put the directory beyond 1200. Two of 300 leave
  // room for the headers as well.
  const std::vector<Case> cases = {
      {"the second entry would start past the limit",
       {noise("big.bin", 1200), noise("small.bin", 10)},
       1,
       false},
      {"the central directory would start past the limit",
       {noise("a.bin", 600), noise("b.bin", 600)},
       2,
       false},
      {"both fit", {noise("c.bin", 300), noise("d.bin", 300)}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto archive = dir.path() / "out.zip";
    auto written = detail::write_zip_archive_blocking(archive, c.sources, {.offset_limit = limit});
    if (c.fits) {
      ASSERT_TRUE(written.has_value()) << upload_error_diagnostic(written.error());
      EXPECT_LT(std::filesystem::file_size(archive), limit);
    } else {
      ASSERT_FALSE(written.has_value());
      // The wording speaks of 4 GiB whatever limit was passed in.
      EXPECT_EQ(written.error(),
                UploadError::validation_error(
                    "ZIP書き込みに失敗: unsupported Zip archive: larger than 4 GiB"));
    }
    // Checked after a refusal too: the file left behind is still a readable archive with the
    // entries completed so far, one when the second entry is refused, two when only the directory
    // is.
    EXPECT_EQ(read_zip(archive).size(), c.entries);
  }
}

// Bytes that look like text: deflate finds matches, many of them across block boundaries.
std::string text_bytes(std::size_t size, std::uint32_t seed) {
  static constexpr std::string_view words[] = {"archive ", "upload ", "storage ", "2026 ",
                                               "\n",       "share ",  "folder ",  "0x7f3a "};
  std::string out;
  // The loop can overshoot by 8 at most: from size - 1 bytes, the longest word adds 8 and the
  // extra letter 1. The resize at the end cuts that off.
  out.reserve(size + 8);
  // The multiplier is odd, so different seeds give different starting states. Xorshift never
  // leaves 0, so a seed that mapped to 0 would repeat a single word throughout.
  std::uint32_t state = seed * 2654435761u + 1;
  while (out.size() < size) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    out += words[state % std::size(words)];
    if (state % 5 == 0) out += static_cast<char>('a' + (state >> 8) % 26);
  }
  out.resize(size);
  return out;
}

// Bytes deflate cannot shrink.
std::string noise_bytes(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t state = seed * 2654435761u + 7;
  for (char& byte : out) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    byte = static_cast<char>(state >> 7);
  }
  return out;
}

// Checks the archive with Info-ZIP's reader (every entry inflated, every CRC compared) and
// extracts it into `into`.
void check_and_extract_with_unzip(const std::filesystem::path& archive,
                                  const std::filesystem::path& into) {
  // The path goes into a shell command between single quotes, so it must not contain one.
  const std::string quoted = "'" + archive.string() + "'";
  EXPECT_EQ(pelmora_desktop::testing::command_output("unzip -tq " + quoted + " 2>&1"),
            "No errors detected in compressed data of " + archive.string() + ".\n");
  // -o overwrites without asking, since a prompt would stall the test. With -q a good extraction
  // prints nothing, and 2>&1 makes a warning fail the comparison.
  EXPECT_EQ(pelmora_desktop::testing::command_output("unzip -qo " + quoted + " -d '" +
                                                     into.string() + "' 2>&1"),
            "");
}

// Entries are compressed in blocks on several threads and written in order; whatever the number
// of threads, the archive is the same and every reader gets the sources back byte for byte, at
// every block boundary.
TEST(WriteZipArchive, RoundTripsAtBlockBoundariesOnAnyNumberOfThreads) {
  ScratchDir dir;
  constexpr std::size_t block = detail::kDeflateBlockBytes;
  const std::string zeros(3 * block, '\0');
  struct Source {
    std::string name;
    std::string bytes;
  };
  // Sizes are multiples of the block constant, so they follow it when it changes; 3 * block + 1
  // leaves a last block of one byte. In zeros.bin the 0x01 byte shifts the final run of zeros one
  // byte off the block boundary.
  std::vector<Source> sources = {
      {"empty.txt", ""},
      {"one-byte.txt", "x"},
      {"block-minus-one.txt", text_bytes(block - 1, 1)},
      {"block.txt", text_bytes(block, 2)},
      {"block-plus-one.txt", text_bytes(block + 1, 3)},
      {"three-blocks-plus-one.txt", text_bytes(3 * block + 1, 4)},
      {"incompressible.bin", noise_bytes(block + block / 2, 5)},
      // Runs of zeros: first, after zeros, after text, and last.
      {"zeros.bin", zeros + text_bytes(block, 6) + zeros + "\x01" + std::string(block, '\0')},
  };
  for (int i = 0; i < 300; ++i) {
    // Sizes run from 0 to below 3000 and wrap: i = 81 gives 2997, i = 82 gives 34. Seeds from 100
    // up stay clear of those used above.
    sources.push_back({fmt::format("small-{:03}.txt", i), text_bytes((i * 37) % 3000, 100 + i)});
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& source : sources) paths.push_back(dir.write("in/" + source.name, source.bytes));

  std::string first_archive;
  // The first pass, with 0 threads, supplies the reference archive that the passes with 1 and 4
  // must match byte for byte.
  for (const unsigned threads : {0u, 1u, 4u}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    const auto archive = dir.path() / fmt::format("out-{}.zip", threads);
    auto written = detail::write_zip_archive_blocking(archive, paths, {.deflate_threads = threads});
    ASSERT_TRUE(written.has_value()) << upload_error_diagnostic(written.error());
    // Each pass extracts into its own folder, so a file missing from one archive cannot be covered
    // by an earlier extraction.
    const auto out = dir.path() / fmt::format("out-{}", threads);
    check_and_extract_with_unzip(archive, out);
    for (const auto& source : sources) {
      EXPECT_TRUE(pelmora_desktop::testing::read_file(out / source.name) == source.bytes)
          << source.name;
    }
    // Entry order: the listing as the reader sees it.
    std::string expected_names;
    for (const auto& source : sources) expected_names += source.name + "\n";
    EXPECT_EQ(pelmora_desktop::testing::command_output("unzip -Z1 '" + archive.string() + "'"),
              expected_names);
    const std::string bytes = pelmora_desktop::testing::read_file(archive);
    if (first_archive.empty()) {
      first_archive = bytes;
    } else {
      EXPECT_TRUE(bytes == first_archive) << "the archive depends on the number of threads";
    }
  }
}

// Linux lists each thread of the process as one directory under /proc/self/task.
std::size_t thread_count() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// A failure while blocks are still compressing ends the job with every thread it started gone.
TEST(WriteZipArchive, AFailureLeavesNoThreadRunning) {
  ScratchDir dir;
  // Eight blocks for four threads, so work can still be queued when the second source fails.
  const auto big = dir.write("big.txt", text_bytes(8 * detail::kDeflateBlockBytes, 9));
  struct Case {
    std::string name;
    std::vector<std::filesystem::path> sources;
  };
  const std::vector<Case> cases = {
      {"a missing source after a big one", {big, dir.path() / "missing.txt"}},
      {"a second entry of the same name", {big, dir.write("again/big.txt", "x")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = thread_count();
    auto written = detail::write_zip_archive_blocking(dir.path() / "out.zip", c.sources,
                                                      {.deflate_threads = 4});
    EXPECT_FALSE(written.has_value());
    // Read straight after the call with no waiting, so the writer has to join its threads before
    // it returns the error.
    EXPECT_EQ(thread_count(), before);
  }
}

TEST(ZipEntryName, FinalComponentOrFile) {
  // A trailing "/" or "/." is ignored. A path without a usable last name, such as the root or one
  // ending in "..", becomes "file". Backslashes turn into underscores, so a reader that takes them
  // for separators sees one plain name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/home/u/a.txt", "a.txt"},
      {"/home/u/dir/", "dir"},
      {"/home/u/dir/.", "dir"},
      {"/", "file"},
      {"/home/..", "file"},
      {"relative.txt", "relative.txt"},
      {"/home/u/..\\..\\x", ".._.._x"},
      {"/home/u/a\\b.txt", "a_b.txt"},
  };
  for (const auto& [path, name] : cases) EXPECT_EQ(zip_entry_name(path), name) << path;
}

}  // namespace
}  // namespace pelmora_desktop::upload
