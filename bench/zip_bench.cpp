// Whole-process comparison with the standard command-line tools, one fresh process per side:
//   zip_bench zip [BYTES] [PAIRS]
//                             archives, in PAIRS (at least 5) rounds whose order alternates: a set
//                             of files of that total size and one file of that size beside
//                             `zip -6` and `7z a -tzip -mx=6 -mmt=on` (when installed), the set
//                             again with every side on one core, and incompressible data alone
//                             for the writer's peak memory.
// Each side's wall time is measured here, its peak resident memory by GNU time; BYTES defaults
// to 1 GiB. (The upload's comparison with `curl -T` is bench/upload_bench.cpp.)

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "src/base/runtime/runtime.h"
#include "src/upload/zip_writer.h"
#include "whole_process.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmora_desktop;

constexpr std::uint64_t kDefaultBytes = std::uint64_t{1} << 30;
constexpr std::size_t kZipFileCount = 8;
constexpr int kMinPairs = 5;

using bench::Measured;
using bench::run_child;
using bench::self_path;
using bench::write_sample_file;

std::uint64_t parse_bytes(int argc, char** argv, int index) {
  if (argc <= index) return kDefaultBytes;
  return std::strtoull(argv[index], nullptr, 10);
}

fs::path scratch_folder() {
  auto path = fs::temp_directory_path() / fmt::format("pelmora-zip-bench-{}", ::getpid());
  fs::create_directories(path);
  return path;
}

void print_side(std::string_view name, const Measured& m, std::uint64_t bytes) {
  std::printf("  %-10s %8.2f s  %9.1f MiB/s  peak RSS %8.1f MiB\n", std::string(name).c_str(),
              m.seconds, static_cast<double>(bytes) / (1 << 20) / m.seconds, m.peak_rss_mib);
}

// ---- child sides: the program's own code ----

int zip_client(const fs::path& archive, std::vector<fs::path> sources) {
  auto handle = runtime::spawn([archive, sources]() -> runtime::Task<bool> {
    auto job = [archive, sources] { return upload::write_zip_archive_blocking(archive, sources); };
    auto written = co_await runtime::run_blocking(std::move(job));
    co_return written.has_value() && written->has_value();
  });
  auto ok = handle.wait();
  return ok && *ok ? 0 : 1;
}

// ---- parent sides: the comparison ----

// The goals of the archive writer on this machine's cores (the set of files and one large file),
// against `zip -6`; its archive within 1 % of zip's; its peak memory flat.
constexpr double kZipSetGoal = 4.0;
constexpr double kZipOneFileGoal = 3.0;
constexpr double kZipSizeGoal = 1.01;
constexpr double kZipRssGoalMiB = 64;
// On one core the writer must be no slower than the single-threaded writer before it. That one,
// built from the same tree without the threads, reached this median ratio against `zip -6` with
// both on one core (taskset -c 0, 64 MiB of the sample text, five alternating runs).
constexpr double kZipOneCoreGoal = 1.13;

std::string range_of(const std::vector<double>& values) {
  const auto [low, high] = std::ranges::minmax(values);
  return fmt::format("{:.2f}-{:.2f}", low, high);
}

// Bytes deflate cannot shrink: the writer's buffers at their largest.
void write_noise_file(const fs::path& path, std::uint64_t size) {
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, '\0');
  std::uint64_t state = 88172645463325252ull;
  for (std::uint64_t written = 0; written < size;) {
    for (char& byte : block) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      byte = static_cast<char>(state >> 24);
    }
    const auto n = std::min<std::uint64_t>(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(n));
    written += n;
  }
}

struct ArchiveTool {
  std::string name;
  std::vector<std::string> command;  // the archive's path and the sources follow
};

// One row: each tool archives `sources` once per pair, the order reversed every other pair (a
// leftover archive is removed first: zip and 7z would add to it). Prints the pairs, the median
// ratio of each other tool's time to the program's with its range, and the program's archive
// size against zip's and its peak memory.
bool compare_archivers(const std::string& title, const std::vector<std::string>& sources,
                       std::uint64_t bytes, int pairs, bool one_core, double goal,
                       const fs::path& folder) {
  std::vector<ArchiveTool> tools = {{"program", {self_path(), "zip-client"}},
                                    {"zip -6", {"zip", "-6", "-q", "-j"}}};
  if (!one_core && ::access("/usr/bin/7z", X_OK) == 0) {
    tools.push_back({"7z", {"7z", "a", "-tzip", "-mx=6", "-mmt=on", "-bd", "-bso0", "-bsp0"}});
  }
  std::printf("%s: %llu bytes in %zu file(s)%s\n", title.c_str(),
              static_cast<unsigned long long>(bytes), sources.size(),
              one_core ? ", every side on one core (taskset -c 0)" : "");
  std::vector<std::vector<double>> ratios(tools.size());
  std::vector<std::uintmax_t> sizes(tools.size());
  double peak_rss = 0;
  for (int pair = 0; pair < pairs; ++pair) {
    std::vector<std::size_t> order(tools.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    if (pair % 2 == 1) std::ranges::reverse(order);
    std::vector<Measured> measured(tools.size());
    for (const std::size_t i : order) {
      const fs::path archive = folder / fmt::format("side-{}.zip", i);
      fs::remove(archive);
      std::vector<std::string> command;
      if (one_core) command = {"taskset", "-c", "0"};
      command.insert(command.end(), tools[i].command.begin(), tools[i].command.end());
      command.push_back(archive.string());
      command.insert(command.end(), sources.begin(), sources.end());
      measured[i] = run_child(command, folder);
      std::error_code ignored;
      sizes[i] = fs::file_size(archive, ignored);
      fs::remove(archive, ignored);
      if (!measured[i].ok) {
        std::fprintf(stderr, "zip_bench: %s failed\n", tools[i].name.c_str());
        return false;
      }
    }
    std::printf("pair %d (%s first):\n", pair + 1, tools[order[0]].name.c_str());
    for (std::size_t i = 0; i < tools.size(); ++i) {
      print_side(tools[i].name, measured[i], bytes);
      ratios[i].push_back(measured[i].seconds / measured[0].seconds);
    }
    peak_rss = std::max(peak_rss, measured[0].peak_rss_mib);
  }
  const double median = bench::median(ratios[1]);
  std::printf(
      "zip throughput ratio, %s (program / zip -6, median of %d pairs): %.2f (range %s; "
      "goal >= %.2f: %s)\n",
      title.c_str(), pairs, median, range_of(ratios[1]).c_str(), goal,
      median >= goal ? "met" : "missed");
  if (tools.size() > 2) {
    std::printf(
        "zip throughput ratio, %s (program / 7z -mx=6 -mmt=on, median of %d pairs): %.2f "
        "(range %s; no goal, for comparison)\n",
        title.c_str(), pairs, bench::median(ratios[2]), range_of(ratios[2]).c_str());
  }
  const double size_ratio = static_cast<double>(sizes[0]) / static_cast<double>(sizes[1]);
  std::printf(
      "zip archive size ratio, %s (program / zip -6): %.4f (%ju / %ju bytes; goal <= %.2f: "
      "%s)\n",
      title.c_str(), size_ratio, sizes[0], sizes[1], kZipSizeGoal,
      size_ratio <= kZipSizeGoal ? "met" : "missed");
  std::printf("zip peak RSS, %s (program, highest of %d runs): %.1f MiB (goal < %.0f MiB: %s)\n",
              title.c_str(), pairs, peak_rss, kZipRssGoalMiB,
              peak_rss < kZipRssGoalMiB ? "met" : "missed");
  return true;
}

int compare_zip(std::uint64_t bytes, int pairs) {
  const fs::path folder = scratch_folder();
  std::vector<std::string> set;
  for (std::size_t i = 0; i < kZipFileCount; ++i) {
    const auto path = folder / fmt::format("part-{}.txt", i);
    write_sample_file(path, bytes / kZipFileCount, static_cast<std::uint32_t>(i + 1));
    set.push_back(path.string());
  }
  const fs::path one = folder / "one.txt";
  write_sample_file(one, bytes, 99);
  const fs::path noise = folder / "noise.bin";
  write_noise_file(noise, bytes / 4);
  std::printf("archives at deflate level 6 on %u cores\n", std::thread::hardware_concurrency());
  const bool ok =
      compare_archivers("set", set, bytes, pairs, false, kZipSetGoal, folder) &&
      compare_archivers("one file", {one.string()}, bytes, pairs, false, kZipOneFileGoal, folder) &&
      compare_archivers("set on one core", set, bytes, pairs, true, kZipOneCoreGoal, folder);
  // Memory does not follow the input: the largest buffers come with data that does not shrink.
  const Measured incompressible =
      ok ? run_child({self_path(), "zip-client", (folder / "noise.zip").string(), noise.string()},
                     folder)
         : Measured{};
  fs::remove_all(folder);
  if (!ok || !incompressible.ok) return 1;
  std::printf("incompressible data (program alone):\n");
  print_side("program", incompressible, bytes / 4);
  std::printf("zip peak RSS, incompressible (program): %.1f MiB (goal < %.0f MiB: %s)\n",
              incompressible.peak_rss_mib, kZipRssGoalMiB,
              incompressible.peak_rss_mib < kZipRssGoalMiB ? "met" : "missed");
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: zip_bench zip [BYTES] [PAIRS]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  // A run takes long: each pair shows as it ends, also when the output goes to a file.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string_view mode = argv[1];
  if (mode == "zip") {
    const int pairs = argc > 3 ? std::max(kMinPairs, std::atoi(argv[3])) : kMinPairs;
    return compare_zip(parse_bytes(argc, argv, 2), pairs);
  }
  if (mode == "zip-client" && argc >= 4) {
    return zip_client(argv[2], std::vector<fs::path>(argv + 3, argv + argc));
  }
  return usage();
}
