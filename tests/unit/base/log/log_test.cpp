/*
 * Tests the log facility through its public calls, init, logger and flush, by reading back the
 * file they leave. Covered are the size rule that empties the file, the creation of folders, the
 * two ways init can fail, the sharing of loggers and writes from several threads. init sets up
 * state for the whole process, so each test or case calls it again with a path in its own
 * TempFolder before it logs.
 */
#include "src/base/log/log.h"

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/base/log/log_test_fixtures.h"

namespace pelmora_desktop::log {
namespace {

using testing::fixed_time;
using testing::read_file;
using testing::TempFolder;
using testing::write_file;

constexpr std::size_t limit = 40000;
// "[2026-12-17][05:20:29][INFO][pelmora_desktop::token] " + message + "\n"
constexpr std::size_t line_overhead = 54;

// Gives a message that makes the finished line exactly line_bytes long, newline included: 100
// gives 46 characters and 54 an empty message. Below 54 the unsigned subtraction would wrap to a
// huge length.
std::string message_for_line(std::size_t line_bytes, char fill) {
  return std::string(line_bytes - line_overhead, fill);
}

// The prefix must stay in step with line_overhead, which counts its bytes plus the newline.
std::string line_of(const std::string& message) {
  return "[2026-12-17][05:20:29][INFO][pelmora_desktop::token] " + message + "\n";
}

TEST(LogRotation, KeepsOneFileWithinTheLimitAndWritesPendingTextWhole) {
  struct Case {
    const char* name;
    int existing_bytes;  // -1: no file yet
    std::vector<std::size_t> lines;
    bool existing_kept;
    std::vector<std::size_t> lines_kept;  // indexes into lines
  };
  // The limit is treated differently at open and at write. At open, 40000 bytes are already
  // emptied and 39999 kept. At write, reaching the limit is allowed: 39946 + 54 = 40000 keeps the
  // file, and the next 54 bytes would make 40054, so only that second line remains. A line longer
  // than the limit is never cut; it stands alone in the file until the next record replaces it.
  const std::vector<Case> cases = {
      {"no file yet", -1, {100}, false, {0}},
      {"a file below the limit is appended to", 1000, {100}, true, {0}},
      {"a file of exactly the limit is emptied at open, before any record", 40000, {}, false, {}},
      {"a file just below the limit is kept at open", 39999, {}, true, {}},
      {"a file past the limit is started afresh at open", 45000, {100}, false, {0}},
      {"a record that would pass the limit starts the file afresh", 39990, {100}, false, {0}},
      {"reaching the limit exactly keeps the file; passing it starts afresh",
       39946,
       {54, 54},
       false,
       {1}},
      {"records fill the file up to the limit, then the next starts afresh",
       -1,
       {20000, 20000, 1000},
       false,
       {2}},
      {"an over-long record into an empty file is written whole", 0, {50000}, false, {0}},
      {"an over-long record into a non-empty file starts afresh and is written whole",
       10,
       {50000},
       false,
       {0}},
      {"the record after an over-long one starts afresh", -1, {50000, 100}, false, {1}},
  };
  TempFolder dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto folder = dir.path() / std::to_string(n++);
    const auto file = folder / "Pelmora.log";
    // The guard keeps -1 from turning into an enormous unsigned length.
    const std::string existing(c.existing_bytes > 0 ? c.existing_bytes : 0, 'o');
    // With -1 the folder is missing as well as the file, while 0 puts an empty file in place.
    if (c.existing_bytes >= 0) {
      std::filesystem::create_directories(folder);
      write_file(file, existing);
    }
    ASSERT_TRUE(init({.file = file, .max_bytes = limit, .to_stdout = false}));
    std::vector<std::string> messages;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Each line has its own fill letter, so the final comparison shows which of the lines
      // survived and not just how many bytes.
      messages.push_back(message_for_line(c.lines[i], static_cast<char>('a' + i)));
      logger("pelmora_desktop::token")
          ->log(fixed_time(), spdlog::source_loc{}, spdlog::level::info, messages.back());
    }
    flush();
    std::string expected = c.existing_kept ? existing : "";
    for (auto i : c.lines_kept) expected += line_of(messages[i]);
    const auto content = read_file(file);
    EXPECT_EQ(content.size(), expected.size());
    // Compared as a bool, so a failure does not print tens of thousands of characters; the size
    // check before it gives the numbers.
    EXPECT_TRUE(content == expected);
    // Keep one file: nothing beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1);
  }
}

TEST(LogInit, CreatesTheMissingFolders) {
  TempFolder dir;
  const auto file = dir.path() / "local" / "app.identifier" / "logs" / "Pelmora.log";
  ASSERT_TRUE(init({.file = file, .to_stdout = false}));
  logger("pelmora_desktop")->log(fixed_time(), spdlog::source_loc{}, spdlog::level::info, "up");
  EXPECT_EQ(read_file(file), "[2026-12-17][05:20:29][INFO][pelmora_desktop] up\n");
}

TEST(LogInit, SaysWhetherTheFolderOrTheFileFailed) {
  struct Case {
    const char* name;
    const char* in_the_way;  // a file at this name, or a folder when it ends in "/"
    const char* log_file;
    LogError::Code code;
    const char* text;
  };
  // In the first case a plain file named occupied blocks the folder of that name, so the failure
  // comes before any log file is opened. In the second the folder exists, and a directory sits at
  // the log file's own path.
  const Case cases[] = {
      {"a file where the folder goes", "occupied", "occupied/logs/Pelmora.log",
       LogError::Code::Folder, "failed to create log folder"},
      {"a folder where the file goes", "Pelmora.log/", "Pelmora.log", LogError::Code::File,
       "failed to open log file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string in_the_way = c.in_the_way;
    if (in_the_way.ends_with('/')) {
      std::filesystem::create_directory(dir.path() / in_the_way);
    } else {
      write_file(dir.path() / in_the_way, "in the way");
    }
    const auto result = init({.file = dir.path() / c.log_file, .to_stdout = false});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, c.code);
    EXPECT_NE(result.error().message.find(c.text), std::string::npos) << result.error().message;
    // The message names the path that is in the way.
    EXPECT_NE(result.error().message.find(in_the_way.substr(0, in_the_way.find('/'))),
              std::string::npos)
        << result.error().message;
  }
}

TEST(LogFacility, LoggersOfOneTargetAreShared) {
  // Equality here is identity: the same target must give the very same logger, not an equal copy.
  EXPECT_EQ(logger("pelmora_desktop::menu"), logger("pelmora_desktop::menu"));
  EXPECT_NE(logger("pelmora_desktop::menu"), logger("pelmora_desktop::tray"));
}

TEST(LogFacility, APatternSetThroughSpdlogDoesNotChangeTheLayout) {
  TempFolder dir;
  const auto file = dir.path() / "Pelmora.log";
  ASSERT_TRUE(init({.file = file, .to_stdout = false}));
  auto lg = logger("pelmora_desktop::updater");
  // Had spdlog's pattern taken effect, the file would hold just the word kept, without the
  // brackets.
  lg->set_pattern("%v");
  lg->log(fixed_time(), spdlog::source_loc{}, spdlog::level::warn, "kept");
  EXPECT_EQ(read_file(file), "[2026-12-17][05:20:29][WARN][pelmora_desktop::updater] kept\n");
}

// Records from many threads, with rotations in between, stay whole lines.
TEST(LogFacility, ConcurrentRecordsStayWholeLinesAcrossRotations) {
  TempFolder dir;
  const auto file = dir.path() / "Pelmora.log";
  // The lines below are 72 to 121 bytes long, so about 55 at most fit in 4000 bytes, and the 2400
  // records force dozens of rotations while the threads compete.
  ASSERT_TRUE(init({.file = file, .max_bytes = 4000, .to_stdout = false}));
  constexpr int threads = 8;
  constexpr int records = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([t] {
      auto lg = logger("pelmora_desktop::t" + std::to_string(t));
      for (int r = 0; r < records; ++r) {
        lg->log(fixed_time(), spdlog::source_loc{}, spdlog::level::debug,
                std::string(20 + (r % 50), static_cast<char>('a' + t)));
      }
    });
  }
  for (auto& w : writers) w.join();
  flush();
  const auto content = read_file(file);
  // No single line comes near the limit, so the exception for over-long records cannot apply and
  // the size must hold.
  EXPECT_LE(content.size(), 4000u);
  ASSERT_FALSE(content.empty());
  // Group 1 is the thread's digit and group 2 its letter; the back-reference demands that same
  // letter up to the end of the line.
  const std::regex whole(
      R"(\[2026-12-17\]\[05:20:29\]\[DEBUG\]\[pelmora_desktop::t(\d)\] ([a-h])\2*)");
  std::istringstream lines(content);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    // Thread 3 writes only the letter d. A prefix of one record joined to the text of another
    // would pass the pattern but fail here.
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str())) << line;
  }
  // getline also accepts a last line without its newline, so a cut at the very end needs this
  // separate check.
  EXPECT_EQ(content.back(), '\n');
}

}  // namespace
}  // namespace pelmora_desktop::log
