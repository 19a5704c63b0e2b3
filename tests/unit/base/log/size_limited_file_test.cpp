// Two instances of the program write one log file. Each writer here is a child process with a
// file of its own opened on the shared path, as a second instance would have.
//
// A line is lost when it does not reach the file that is at the path when it is written, or
// leaves that file other than with the whole file, by a rotation. So: taking turns, the file
// after every write is exactly what one writer alone would have made of the same lines; running
// freely, the last file holds of each writer an unbroken run of its lines that ends with its
// last one (or none of them), and every later line lands in it.

#include "src/base/log/size_limited_file.h"

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/unit/base/log/log_test_fixtures.h"

namespace pelmora_desktop::log {
namespace {

using testing::read_file;
using testing::TempFolder;
using testing::write_file;

// Line `seq` of writer `id`, 12 to 101 bytes long.
std::string line_of(int id, int seq) {
  char head[16];
  std::snprintf(head, sizeof head, "p%d %06d ", id, seq);
  return head + std::string((seq * 7 + id * 13) % 90, static_cast<char>('a' + id)) + "\n";
}

// A child process that opens the file and writes its numbered lines when told to.
class Writer {
 public:
  Writer(int id, const std::filesystem::path& file, std::uint64_t max_bytes) : id_(id) {
    int commands[2];
    int replies[2];
    if (::pipe(commands) != 0 || ::pipe(replies) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(commands[1]);
      ::close(replies[0]);
      serve(commands[0], replies[1], file, max_bytes);
    }
    ::close(commands[0]);
    ::close(replies[1]);
    commands_ = commands[1];
    replies_ = replies[0];
  }
  ~Writer() {
    if (pid_ <= 0) return;
    ::close(commands_);  // the child ends when its command pipe closes
    ::close(replies_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  int id() const { return id_; }
  int written() const { return next_ - 1; }

  // Tells the child to write its next `count` lines; returns them.
  std::string start(int count) {
    std::string lines;
    for (int i = 0; i < count; ++i) lines += line_of(id_, next_ + i);
    next_ += count;
    EXPECT_EQ(::write(commands_, &count, sizeof count), static_cast<ssize_t>(sizeof count));
    return lines;
  }
  // Waits until the child has written them (a minute at most, so a deadlock fails the test).
  bool finish() {
    pollfd ready{.fd = replies_, .events = POLLIN, .revents = 0};
    char reply = 0;
    return ::poll(&ready, 1, 60'000) == 1 && ::read(replies_, &reply, 1) == 1 && reply == 'k';
  }

 private:
  [[noreturn]] void serve(int commands, int replies, const std::filesystem::path& file,
                          std::uint64_t max_bytes) {
    auto log = SizeLimitedFile::open(file, max_bytes);
    int next = 1;
    int count = 0;
    while (::read(commands, &count, sizeof count) == sizeof count) {
      bool ok = log.has_value();
      for (int i = 0; ok && i < count; ++i) ok = log->write(line_of(id_, next++)).has_value();
      const char reply = ok ? 'k' : 'x';
      if (::write(replies, &reply, 1) != 1) break;
    }
    ::_exit(0);
  }

  int id_;
  pid_t pid_ = -1;
  int commands_ = -1;
  int replies_ = -1;
  int next_ = 1;
};

// What one writer alone makes of the lines: the rotation rule applied to one file.
struct Model {
  std::uint64_t max_bytes;
  std::string content;
  int rotations = 0;

  void write(const std::string& lines) {
    std::size_t at = 0;
    while (at < lines.size()) {
      const auto end = lines.find('\n', at) + 1;
      if (!content.empty() && content.size() + (end - at) > max_bytes) {
        content.clear();
        ++rotations;
      }
      content.append(lines, at, end - at);
      at = end;
    }
  }
};

// The writers take turns, one to three lines each; after every turn the file is the model's.
void take_turns(std::vector<Writer*> writers, Model& model, const std::filesystem::path& file,
                int turns) {
  for (int turn = 0; turn < turns; ++turn) {
    Writer& writer = *writers[(turn * 7 / 3) % writers.size()];
    model.write(writer.start(1 + turn % 3));
    ASSERT_TRUE(writer.finish()) << "writer " << writer.id() << " failed at turn " << turn;
    const auto content = read_file(file);
    ASSERT_EQ(content.size(), model.content.size()) << "turn " << turn;
    ASSERT_TRUE(content == model.content) << "turn " << turn;
  }
}

// A file deleted under an open writer (by hand, or by another instance that started it afresh)
// takes no line: the next one goes to the file at the path.
TEST(SizeLimitedFile, WritesToTheFileAtThePathAfterADeletion) {
  const struct {
    const char* name;
    const char* made_at_path;  // by someone else after the deletion; none: nothing there
    const char* expected;
  } cases[] = {
      {"nothing there: a new file", nullptr, "b\n"},
      {"another file there: appended to", "other\n", "other\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const auto file = dir.path() / "Pelmora.log";
    auto log = SizeLimitedFile::open(file, 1000);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->write("a\n"));
    std::filesystem::remove(file);
    if (c.made_at_path) write_file(file, c.made_at_path);
    ASSERT_TRUE(log->write("b\n"));
    EXPECT_EQ(read_file(file), c.expected);
  }
}

TEST(SizeLimitedFileShared, WritersTakingTurnsKeepEveryLineAndTheLimit) {
  TempFolder dir;
  const auto file = dir.path() / "Pelmora.log";
  Writer first(0, file, 1000);
  Writer second(1, file, 1000);
  Model model{.max_bytes = 1000, .content = {}};
  take_turns({&first, &second}, model, file, 300);
  EXPECT_GE(model.rotations, 10);  // both writers started the file afresh, many times
}

TEST(SizeLimitedFileShared, WritersRunningFreelyLoseNoLine) {
  TempFolder dir;
  const auto file = dir.path() / "Pelmora.log";
  constexpr std::uint64_t limit = 2000;
  Writer first(0, file, limit);
  Writer second(1, file, limit);
  constexpr int lines = 3000;
  first.start(lines);
  second.start(lines);
  ASSERT_TRUE(first.finish());
  ASSERT_TRUE(second.finish());

  const auto content = read_file(file);
  EXPECT_LE(content.size(), limit);
  std::map<int, std::vector<int>> seen;
  std::istringstream in(content);
  std::string line;
  while (std::getline(in, line)) {
    int id = -1;
    int seq = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "p%d %d", &id, &seq), 2) << line;
    ASSERT_EQ(line + "\n", line_of(id, seq));
    seen[id].push_back(seq);
  }
  for (const auto& [id, seqs] : seen) {
    SCOPED_TRACE(id);
    EXPECT_EQ(seqs.back(), lines);
    for (std::size_t i = 1; i < seqs.size(); ++i) ASSERT_EQ(seqs[i], seqs[i - 1] + 1);
  }

  // Whatever each writer's descriptor names now, its next lines land in the file at the path.
  Model model{.max_bytes = limit, .content = content};
  take_turns({&first, &second}, model, file, 40);
}

}  // namespace
}  // namespace pelmora_desktop::log
