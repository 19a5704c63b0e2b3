// How long a big drop holds the main thread, and what one log line costs, on the fake host with
// the real log facility writing its file (and standard output, sent to /dev/null here):
//   drop_log_bench [FILES] [RUNS]
// FILES (default 100000) files are dropped on window "main" in one drop, RUNS (at least 5) times;
// the median time until the drop handler returns is printed beside its goal. Then the time per
// log line, alone and with a second process writing the same file.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/base/log/log.h"
#include "src/file_drop.h"
#include "tests/support/fake_app.h"
#include "tests/support/fake_upload_services.h"
#include "tests/support/files.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmora_desktop;
using Clock = std::chrono::steady_clock;

constexpr double kDropGoalSeconds = 2.0;
constexpr int kMinRuns = 5;
constexpr int kLogLines = 200'000;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const auto n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string joined(const std::vector<double>& values, double scale, const char* unit) {
  std::string out;
  for (double v : values) out += fmt::format("{}{:.3f}{}", out.empty() ? "" : " ", v * scale, unit);
  return out;
}

// Standard output goes to /dev/null while the facility writes, and comes back for the report.
class QuietStdout {
 public:
  QuietStdout() {
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
  }
  ~QuietStdout() {
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// One drop of `paths` on a fresh fake host; the seconds until the handler returned. The run it
// starts is cancelled and awaited afterwards, outside the measured time.
double drop_once(const std::vector<fs::path>& paths) {
  pelmora_desktop::testing::FakeApp app;
  upload::testing::FakeUploadServices fakes;
  auto services = std::make_shared<upload::UploadServices>(fakes.bundle());
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const host::WindowEvent event(host::WindowEventKind::DragDropped, paths, {412, 300});

  const auto start = Clock::now();
  on_drag_drop(app, services, flag, event);
  const double took = seconds_since(start);

  const auto deadline = Clock::now() + std::chrono::minutes(2);
  while (flag->load() && Clock::now() < deadline) {
    app.run_posted();
    // Until the flow's listener hears it.
    if (app.fake_window("upload-settings")) app.events().emit("upload-cancelled", nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (flag->load()) {
    std::fprintf(stderr, "drop_log_bench: the drop's run did not end\n");
    std::exit(1);
  }
  return took;
}

// Seconds per line for `lines` lines of about 100 bytes to one target.
double write_lines(int lines) {
  auto log = log::logger("pelmora_desktop::file_drop");
  const auto start = Clock::now();
  for (int i = 0; i < lines; ++i) {
    log->info("File dropped: \"/home/user/Pictures/holiday/2025-08/IMG_{:06}.jpg\"", i);
  }
  return seconds_since(start) / lines;
}

// The same, with a second process writing as many lines to the same file meanwhile.
double write_lines_beside_another(int lines) {
  const pid_t other = ::fork();
  if (other == 0) {
    write_lines(lines);
    ::_exit(0);
  }
  const double per_line = write_lines(lines);
  int status = 0;
  ::waitpid(other, &status, 0);
  return per_line;
}

}  // namespace

int main(int argc, char** argv) {
  const int files = argc > 1 ? std::atoi(argv[1]) : 100'000;
  const int runs = argc > 2 ? std::atoi(argv[2]) : kMinRuns;
  if (files < 1 || runs < kMinRuns) {
    std::fprintf(stderr, "usage: drop_log_bench [FILES] [RUNS >= %d]\n", kMinRuns);
    return 2;
  }

  pelmora_desktop::testing::TempFolder folder("pelmora-drop-bench");
  std::vector<fs::path> paths;
  paths.reserve(files);
  for (int i = 0; i < files; ++i) {
    paths.push_back(folder.path() / "dropped" / fmt::format("IMG_{:06}.jpg", i));
  }
  fs::create_directories(folder.path() / "dropped");
  for (const auto& path : paths) pelmora_desktop::testing::write_file(path, "x");
  const auto log_file = folder.path() / "logs" / "Pelmora.log";

  std::vector<double> drops;
  std::vector<double> lines_alone;
  std::vector<double> lines_shared;
  {
    QuietStdout quiet;
    if (auto ready = log::init(log::LogSettings{.file = log_file}); !ready) {
      std::fprintf(stderr, "drop_log_bench: %s\n", ready.error().message.c_str());
      return 1;
    }
    for (int i = 0; i < runs; ++i) drops.push_back(drop_once(paths));
    for (int i = 0; i < runs; ++i) lines_alone.push_back(write_lines(kLogLines));
    for (int i = 0; i < runs; ++i) lines_shared.push_back(write_lines_beside_another(kLogLines));
  }

  std::printf(
      "drop of %d files, until the handler returns: median %.3f s (goal: under %.1f s); "
      "runs: %s\n",
      files, median(drops), kDropGoalSeconds, joined(drops, 1, " s").c_str());
  std::printf("log line, one process: median %.2f us; runs: %s\n", median(lines_alone) * 1e6,
              joined(lines_alone, 1e6, " us").c_str());
  std::printf("log line, two processes on one file: median %.2f us; runs: %s\n",
              median(lines_shared) * 1e6, joined(lines_shared, 1e6, " us").c_str());
  return 0;
}
