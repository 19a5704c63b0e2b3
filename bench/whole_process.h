#pragma once
// Helpers of the whole-process comparisons with command-line tools: one fresh process per side,
// its wall time measured here, its peak memory and CPU time by GNU time.

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace pelmora_desktop::bench {

struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_rss_mib = 0;
  double cpu_seconds = 0;  // user and system, every thread
};

// Runs the command under GNU time: a process started straight from this one would report this
// process's peak memory as its own (the high-water mark survives into the exec).
inline Measured run_child(const std::vector<std::string>& command,
                          const std::filesystem::path& folder) {
  const std::filesystem::path report = folder / "time-report";
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M %U %S", "-o", report.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "bench: cannot start /usr/bin/time (package time)\n");
    return {};
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  Measured measured{.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0,
                    .seconds = elapsed.count()};
  if (std::ifstream in(report); in) {
    // A failing command's report begins with "Command exited with non-zero status N".
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty() || !std::isdigit(static_cast<unsigned char>(line[0]))) continue;
      double peak_kib = 0;
      double user = 0;
      double system = 0;
      std::istringstream(line) >> peak_kib >> user >> system;
      measured.peak_rss_mib = peak_kib / 1024.0;
      measured.cpu_seconds = user + system;
    }
  }
  return measured;
}

// Text-like bytes (deflate reaches roughly a third), the same for every run.
inline void write_sample_file(const std::filesystem::path& path, std::uint64_t size,
                              std::uint32_t seed) {
  static constexpr std::string_view words[] = {
      "pelmora ", "upload ", "archive ", "storage ", "file ", "share ",  "link ",  "folder ",
      "desktop ", "token ",  "data ",    "2026 ",    "\n",    "report ", "notes ", "0x7f3a "};
  std::ofstream out(path, std::ios::binary);
  std::string block;
  std::uint32_t state = seed * 2654435761u + 1;
  std::uint64_t written = 0;
  while (written < size) {
    block.clear();
    while (block.size() < (1 << 20)) {
      state ^= state << 13;
      state ^= state >> 17;
      state ^= state << 5;
      block += words[state % std::size(words)];
      if (state % 7 == 0) block += static_cast<char>('a' + (state >> 8) % 26);
    }
    const auto n = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

inline std::string self_path() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

inline double median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  const std::size_t half = values.size() / 2;
  return values.size() % 2 == 1 ? values[half] : (values[half - 1] + values[half]) / 2;
}

}  // namespace pelmora_desktop::bench
