// Whole-process comparison with the standard command-line tool, one fresh process per side:
//   zip_bench zip [BYTES]     a set of files of that total size written into one archive, beside
//                             `zip -6` of the same files.
// Each side's wall time is measured here, its peak resident memory by GNU time; BYTES defaults
// to 1 GiB. (The upload's comparison with `curl -T` is bench/upload_bench.cpp.)

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// ---- parent sides: the comparisons ----

int compare_zip(std::uint64_t bytes) {
  const fs::path folder = scratch_folder();
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kZipFileCount; ++i) {
    const auto path = folder / fmt::format("part-{}.txt", i);
    write_sample_file(path, bytes / kZipFileCount, static_cast<std::uint32_t>(i + 1));
    names.push_back(path.string());
  }
  std::vector<std::string> ours_args = {self_path(), "zip-client",
                                        (folder / "program.zip").string()};
  ours_args.insert(ours_args.end(), names.begin(), names.end());
  std::vector<std::string> zip_args = {"zip", "-6", "-q", "-j", (folder / "zip.zip").string()};
  zip_args.insert(zip_args.end(), names.begin(), names.end());

  const Measured ours = run_child(ours_args, folder);
  const Measured zip = run_child(zip_args, folder);
  std::error_code ignored;
  const auto ours_size = fs::file_size(folder / "program.zip", ignored);
  const auto zip_size = fs::file_size(folder / "zip.zip", ignored);
  fs::remove_all(folder);
  if (!ours.ok || !zip.ok) {
    std::fprintf(stderr, "zip_bench: an archive failed (program %d, zip %d)\n", ours.ok, zip.ok);
    return 1;
  }
  std::printf("archive of %zu files, %llu bytes in all (deflate level 6)\n", kZipFileCount,
              static_cast<unsigned long long>(bytes));
  print_side("program", ours, bytes);
  print_side("zip -6", zip, bytes);
  std::printf("  archive sizes: program %llu, zip -6 %llu bytes\n",
              static_cast<unsigned long long>(ours_size),
              static_cast<unsigned long long>(zip_size));
  std::printf("zip throughput ratio (program / zip -6): %.2f\n", zip.seconds / ours.seconds);
  std::printf("zip peak RSS ratio (program / zip -6): %.2f\n",
              ours.peak_rss_mib / zip.peak_rss_mib);
  return 0;
}

int usage() {
  std::fprintf(stderr, "usage: zip_bench zip [BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "zip") return compare_zip(parse_bytes(argc, argv, 2));
  if (mode == "zip-client" && argc >= 4) {
    return zip_client(argv[2], std::vector<fs::path>(argv + 3, argv + argc));
  }
  return usage();
}
