// Whole-process comparisons with the standard command-line tools, one fresh process per side:
//   zip_bench upload [BYTES] [PAIRS]
//                             one file through presign, PUT and finalize to a loopback stand-in,
//                             beside `curl -T` of the same file to the same server, in PAIRS
//                             (at least 5) pairs whose order alternates; the ratio is the median;
//   zip_bench zip [BYTES]     a set of files of that total size written into one archive, beside
//                             `zip -6` of the same files.
// Each side's wall time is measured here, its peak resident memory by GNU time; BYTES defaults
// to 1 GiB.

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
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "src/base/runtime/runtime.h"
#include "src/upload/client.h"
#include "src/upload/coordinator.h"
#include "src/upload/s3.h"
#include "src/upload/zip_writer.h"
#include "tests/support/upload_service/upload_service.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace pelmora_desktop;

constexpr std::uint64_t kDefaultBytes = std::uint64_t{1} << 30;
constexpr std::size_t kZipFileCount = 8;
constexpr int kMinPairs = 5;
// The upload should run at the speed of `curl -T` to the same server.
constexpr double kUploadGoal = 0.95;

struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_rss_mib = 0;
};

// Runs the command under GNU time: a process started straight from this one would report this
// process's peak memory as its own (the high-water mark survives into the exec).
Measured run_child(const std::vector<std::string>& command, const fs::path& folder) {
  const fs::path report = folder / "time-report";
  std::vector<std::string> argv = {"/usr/bin/time", "-f", "%M", "-o", report.string()};
  argv.insert(argv.end(), command.begin(), command.end());
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
    std::fprintf(stderr, "zip_bench: cannot start /usr/bin/time (package time)\n");
    return {};
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return {};
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  double peak_kib = 0;
  if (std::ifstream in(report); in) {
    // A failing command's report begins with "Command exited with non-zero status N".
    std::string line;
    while (std::getline(in, line)) {
      if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
        peak_kib = std::strtod(line.c_str(), nullptr);
      }
    }
  }
  return {.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0,
          .seconds = elapsed.count(),
          .peak_rss_mib = peak_kib / 1024.0};
}

// Text-like bytes (deflate reaches roughly a third), the same for every run.
void write_sample_file(const fs::path& path, std::uint64_t size, std::uint32_t seed) {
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

std::string self_path() {
  return fs::read_symlink("/proc/self/exe").string();
}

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

class FixedToken final : public token::TokenProvider {
 public:
  runtime::Task<std::expected<std::string, token::TokenError>> get_token() override {
    co_return std::string("bench-token");
  }
};

class SilentNotifier final : public upload::UploadNotifier {
 public:
  void upload_completed(std::string_view, std::string_view) override {}
  void upload_failed(std::string_view name, std::string_view message) override {
    std::fprintf(stderr, "zip_bench: %.*s failed: %.*s\n", static_cast<int>(name.size()),
                 name.data(), static_cast<int>(message.size()), message.data());
  }
  void upload_progress(std::size_t) override {}
};

int upload_client(const std::string& base_url, const fs::path& file) {
  auto api = upload::UploadApiClient::create(base_url);
  auto storage = upload::PresignedS3Uploader::create();
  if (!api || !storage) return 2;
  upload::UploadServices services{std::make_shared<FixedToken>(), *api, *storage,
                                  std::make_shared<SilentNotifier>()};
  std::vector<fs::path> paths = {file};
  auto handle = runtime::spawn([paths, services] {
    return upload::run_upload_coordinator(paths, upload::UploadSettings{}, services);
  });
  auto results = handle.wait();
  return results && results->size() == 1 && (*results)[0].succeeded() ? 0 : 1;
}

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

int compare_upload(std::uint64_t bytes, int pairs) {
  const fs::path folder = scratch_folder();
  const fs::path file = folder / "upload.bin";
  write_sample_file(file, bytes, 1);
  auto standin = test_support::UploadServiceStandIn::start("127.0.0.2");
  if (!standin) {
    std::fprintf(stderr, "zip_bench: the stand-in did not start\n");
    return 1;
  }
  const std::string base = standin->base_url();
  standin->answer("POST", "/upload/v1/presigned",
                  test_support::reply(200,
                                      "{\"external_id\":\"ext-1\",\"file_name\":\"upload.bin\","
                                      "\"share_url\":\"https://pelmora.test/s/1\","
                                      "\"direct_url\":\"https://pelmora.test/d/1\","
                                      "\"presigned_url\":\"" +
                                          base + "/o/program\"}"));
  for (const char* path : {"/o/program", "/o/curl"}) {
    auto put = test_support::reply(200);
    put.keep_body = false;
    standin->answer("PUT", path, put);
  }
  standin->answer("PUT", "/file?update_type=uploaded", test_support::reply(200));

  // One pair swings with the machine's mood: alternate which side goes first and take the
  // median of the pairs' ratios.
  std::printf("upload of %llu bytes (presign, PUT, finalize) to %s\n",
              static_cast<unsigned long long>(bytes), base.c_str());
  std::vector<double> ratios;
  Measured ours;
  Measured curl;
  for (int pair = 0; pair < pairs; ++pair) {
    const auto run_ours = [&] {
      return run_child({self_path(), "upload-client", base, file.string()}, folder);
    };
    const auto run_curl = [&] {
      return run_child(
          {"curl", "-sS", "-f", "-o", "/dev/null", "-T", file.string(), base + "/o/curl"}, folder);
    };
    if (pair % 2 == 0) {
      ours = run_ours();
      curl = run_curl();
    } else {
      curl = run_curl();
      ours = run_ours();
    }
    if (!ours.ok || !curl.ok) {
      fs::remove_all(folder);
      std::fprintf(stderr, "zip_bench: an upload failed (program %d, curl %d)\n", ours.ok, curl.ok);
      return 1;
    }
    ratios.push_back(curl.seconds / ours.seconds);
    std::printf("pair %d (%s first):\n", pair + 1, pair % 2 == 0 ? "program" : "curl");
    print_side("program", ours, bytes);
    print_side("curl -T", curl, bytes);
  }
  fs::remove_all(folder);
  std::ranges::sort(ratios);
  const double median = ratios.size() % 2 == 1
                            ? ratios[ratios.size() / 2]
                            : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2;
  std::printf("upload throughput ratios (program / curl -T):");
  for (double r : ratios) std::printf(" %.2f", r);
  std::printf(
      "\nupload throughput ratio (program / curl -T, median of %d pairs): %.2f (goal >= %.2f: "
      "%s)\n",
      pairs, median, kUploadGoal, median >= kUploadGoal ? "met" : "missed");
  std::printf("upload peak RSS ratio (program / curl -T, last pair): %.2f\n",
              ours.peak_rss_mib / curl.peak_rss_mib);
  return 0;
}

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
  std::fprintf(stderr, "usage: zip_bench upload [BYTES] [PAIRS] | zip_bench zip [BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "upload") {
    const int pairs = argc > 3 ? std::max(kMinPairs, std::atoi(argv[3])) : kMinPairs;
    return compare_upload(parse_bytes(argc, argv, 2), pairs);
  }
  if (mode == "zip") return compare_zip(parse_bytes(argc, argv, 2));
  if (mode == "upload-client" && argc == 4) return upload_client(argv[2], argv[3]);
  if (mode == "zip-client" && argc >= 4) {
    return zip_client(argv[2], std::vector<fs::path>(argv + 3, argv + argc));
  }
  return usage();
}
