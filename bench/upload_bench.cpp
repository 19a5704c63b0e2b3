// Whole-process comparisons of one upload (presign, PUT, finalize) with the curl tool sending the
// same file to the same storage, one fresh process per side:
//
//   upload_bench compare [BYTES] [PAIRS]   (under tests/support/standin/with-standins)
//   upload_bench demo [BYTES]              (likewise)
//
// Rows:
//   http loopback    plain http to a loopback stand-in, against `curl -T`
//   https HTTP/2     the storage stand-in's front, which offers HTTP/2 and HTTP/1.1, against the
//                    curl tool on that path; the program's PUT is let negotiate here (HTTP/2),
//                    where it would otherwise keep to HTTP/1.1
//   https HTTP/1.1   the storage stand-in's HTTP/1.1 server over TLS, likewise (the program as it
//                    ships)
//   slow HTTP/2      a storage that reads the body at a fixed, low rate: the client mostly waits
//   slow HTTP/1.1    for the peer (over HTTP/2 with the stream's window closed; HTTP/2 as above)
// Every row runs PAIRS (at least 5) pairs whose order alternates and prints, per side, the wall
// time, the CPU seconds per GiB (user and system, every thread) and the peak memory, each as the
// median with its range. The fast rows give the median throughput ratio against its goal; the slow
// rows how much more CPU waiting on an HTTP/2 window costs than waiting on TCP (HTTP/1.1).
// BYTES defaults to 1 GiB; the slow rows send at most 128 MiB.
//
// demo: one upload of BYTES (default 2 GiB) through the demo's whole service, signed in as its
// user, the storage stand-in keeping the file (the program's PUT over HTTP/1.1, as it ships):
// whether it completes and is listed whole, with the program's wall time, CPU seconds per GiB and
// peak memory.

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>

#include "src/base/http/http_client.h"
#include "src/base/runtime/runtime.h"
#include "src/upload/client.h"
#include "src/upload/coordinator.h"
#include "src/upload/s3.h"
#include "tests/support/demo_service/demo_client.h"
#include "tests/support/demo_service/demo_service.h"
#include "tests/support/standin/standin.h"
#include "tests/support/upload_service/upload_service.h"
#include "whole_process.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmora_desktop;
using bench::Measured;
using test_support::standin::Protocol;

constexpr std::uint64_t kDefaultBytes = std::uint64_t{1} << 30;
constexpr std::uint64_t kDemoBytes = std::uint64_t{2} << 30;
constexpr std::uint64_t kSlowBytes = std::uint64_t{128} << 20;
constexpr double kSlowBytesPerSecond = 64.0 * (1 << 20);
constexpr int kMinPairs = 5;
// The upload should run at the speed of the curl tool on the same path.
constexpr double kThroughputGoal = 0.95;
// Waiting for a peer's HTTP/2 window should cost about what waiting on TCP does.
constexpr double kWaitingCpuGoal = 1.5;
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// ---- child side: the program's own code ----

class FixedToken final : public token::TokenProvider {
 public:
  explicit FixedToken(std::string token) : token_(std::move(token)) {}
  runtime::Task<std::expected<std::string, token::TokenError>> get_token() override {
    co_return token_;
  }

 private:
  std::string token_;
};

class SilentNotifier final : public upload::UploadNotifier {
 public:
  void upload_completed(std::string_view, std::string_view) override {}
  void upload_failed(std::string_view name, std::string_view message) override {
    std::fprintf(stderr, "upload_bench: %.*s failed: %.*s\n", static_cast<int>(name.size()),
                 name.data(), static_cast<int>(message.size()), message.data());
  }
  void upload_progress(std::size_t) override {}
};

// How the child's storage PUT picks its HTTP version: as the program ships, or as HTTP/2 where
// the storage offers it.
constexpr std::string_view kShippedVersion = "shipped";
constexpr std::string_view kNegotiatedVersion = "negotiated";

int upload_client(const std::string& api_base, const fs::path& file, std::string token,
                  std::string_view storage_version) {
  auto api = upload::UploadApiClient::create(api_base);
  auto storage = storage_version == kNegotiatedVersion
                     ? upload::PresignedS3Uploader::create({}, http::HttpVersion::Negotiated)
                     : upload::PresignedS3Uploader::create();
  if (!api || !storage) return 2;
  upload::UploadServices services{std::make_shared<FixedToken>(std::move(token)), *api, *storage,
                                  std::make_shared<SilentNotifier>()};
  std::vector<fs::path> paths = {file};
  auto handle = runtime::spawn([paths, services] {
    return upload::run_upload_coordinator(paths, upload::UploadSettings{}, services);
  });
  auto results = handle.wait();
  return results && results->size() == 1 && (*results)[0].succeeded() ? 0 : 1;
}

// ---- parent side ----

// Object storage that counts the body and answers 200, reading at most `bytes_per_second` when
// that is set.
test_support::standin::StandinServer::Routes storage_routes(
    std::optional<double> bytes_per_second) {
  return [bytes_per_second](httplib::Server& server) {
    server.Put(".*", [bytes_per_second](const httplib::Request&, httplib::Response& response,
                                        const httplib::ContentReader& reader) {
      const auto start = std::chrono::steady_clock::now();
      std::uint64_t received = 0;
      const bool whole = reader([&](const char*, std::size_t length) {
        received += length;
        if (bytes_per_second) {
          std::this_thread::sleep_until(
              start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::chrono::duration<double>(static_cast<double>(received) /
                                                        *bytes_per_second)));
        }
        return true;
      });
      response.status = whole ? 200 : 400;
    });
  };
}

void answer_api(test_support::UploadServiceStandIn& api, const std::string& presigned_url) {
  api.answer("POST", "/upload/v1/presigned",
             test_support::reply(200,
                                 "{\"external_id\":\"ext-1\",\"file_name\":\"upload.bin\","
                                 "\"share_url\":\"https://pelmora.test/s/1\","
                                 "\"direct_url\":\"https://pelmora.test/d/1\","
                                 "\"presigned_url\":\"" +
                                     presigned_url + "\"}"));
  api.answer("PUT", "/file?update_type=uploaded", test_support::reply(200));
}

struct Row {
  std::string name;
  std::string api_base;
  std::string curl_url;
  std::uint64_t bytes;
  std::string_view storage_version = kShippedVersion;
};

struct Side {
  std::vector<double> wall;
  std::vector<double> cpu_per_gib;
  std::vector<double> peak_rss_mib;
};

struct Sides {
  Side program;
  Side curl;
  std::vector<double> ratios;  // curl's wall time over the program's, per pair
};

std::string median_and_range(const std::vector<double>& values) {
  const auto [low, high] = std::ranges::minmax(values);
  return fmt::format("{:.2f} (range {:.2f}-{:.2f})", bench::median(values), low, high);
}

void add(Side& side, const Measured& run, std::uint64_t bytes) {
  side.wall.push_back(run.seconds);
  side.cpu_per_gib.push_back(run.cpu_seconds / (static_cast<double>(bytes) / kGiB));
  side.peak_rss_mib.push_back(run.peak_rss_mib);
}

std::optional<Sides> run_pairs(const Row& row, const fs::path& file, const fs::path& folder,
                               int pairs) {
  const auto run_program = [&] {
    return bench::run_child({bench::self_path(), "upload-client", row.api_base, file.string(),
                             "bench-token", std::string(row.storage_version)},
                            folder);
  };
  const auto run_curl = [&] {
    return bench::run_child(
        {"curl", "-sS", "-f", "-o", "/dev/null", "-T", file.string(), row.curl_url}, folder);
  };
  Sides sides;
  for (int pair = 0; pair < pairs; ++pair) {
    Measured program;
    Measured curl;
    if (pair % 2 == 0) {
      program = run_program();
      curl = run_curl();
    } else {
      curl = run_curl();
      program = run_program();
    }
    if (!program.ok || !curl.ok) {
      std::fprintf(stderr, "upload_bench: %s: an upload failed (program %d, curl %d)\n",
                   row.name.c_str(), program.ok, curl.ok);
      return std::nullopt;
    }
    add(sides.program, program, row.bytes);
    add(sides.curl, curl, row.bytes);
    sides.ratios.push_back(curl.seconds / program.seconds);
  }
  return sides;
}

void print_sides(const Row& row, const Sides& sides) {
  std::printf("%s: %llu bytes, %zu pairs\n", row.name.c_str(),
              static_cast<unsigned long long>(row.bytes), sides.ratios.size());
  for (const auto& [name, side] : {std::pair{"program", &sides.program}, {"curl", &sides.curl}}) {
    std::printf("  %-8s wall %s s (%.1f MiB/s)  CPU %s s/GiB  peak RSS %s MiB\n", name,
                median_and_range(side->wall).c_str(),
                static_cast<double>(row.bytes) / (1 << 20) / bench::median(side->wall),
                median_and_range(side->cpu_per_gib).c_str(),
                median_and_range(side->peak_rss_mib).c_str());
  }
  std::printf("upload CPU per GiB, %s: program %.2f s, curl %.2f s (wall %.2f s per GiB)\n",
              row.name.c_str(), bench::median(sides.program.cpu_per_gib),
              bench::median(sides.curl.cpu_per_gib),
              bench::median(sides.program.wall) / (static_cast<double>(row.bytes) / kGiB));
}

void print_throughput(const Row& row, const Sides& sides) {
  const double ratio = bench::median(sides.ratios);
  std::printf(
      "upload throughput ratio, %s (program / curl, median of %zu pairs): %s (goal >= "
      "%.2f: %s)\n",
      row.name.c_str(), sides.ratios.size(), median_and_range(sides.ratios).c_str(),
      kThroughputGoal, ratio >= kThroughputGoal ? "met" : "missed");
}

int compare(std::uint64_t bytes, int pairs) {
  const auto folder =
      fs::temp_directory_path() / fmt::format("pelmora-upload-bench-{}", ::getpid());
  fs::create_directories(folder);
  const fs::path file = folder / "upload.bin";
  const fs::path slow_file = folder / "slow.bin";
  bench::write_sample_file(file, bytes, 1);
  bench::write_sample_file(slow_file, std::min(bytes, kSlowBytes), 2);
  std::printf("the program's upload buffer: %zu KiB\n", http::upload_buffer_bytes >> 10);
  const auto finish = [&](int code) {
    fs::remove_all(folder);
    return code;
  };

  // Plain http on loopback, the storage on the API's server.
  {
    auto api = test_support::UploadServiceStandIn::start("127.0.0.20");
    if (!api) {
      std::fprintf(stderr, "upload_bench: the plain http stand-in did not start\n");
      return finish(1);
    }
    answer_api(*api, api->base_url() + "/o/program");
    for (const char* path : {"/o/program", "/o/curl"}) {
      auto put = test_support::reply(200);
      put.keep_body = false;
      api->answer("PUT", path, put);
    }
    const Row row{"http loopback", api->base_url(), api->base_url() + "/o/curl", bytes};
    auto sides = run_pairs(row, file, folder, pairs);
    if (!sides) return finish(1);
    print_sides(row, *sides);
    print_throughput(row, *sides);
    std::fflush(stdout);
  }

  // The service's names over https, as the program meets them in the demo.
  auto api = test_support::UploadServiceStandIn::start_https("api.pelmora.test", Protocol::Http2);
  if (!api) {
    std::fprintf(stderr, "upload_bench: %s (run this under with-standins)\n",
                 api.error().message.c_str());
    return finish(1);
  }
  const std::string storage_origin = "https://storage.pelmora.test";
  answer_api(**api, storage_origin + "/o/program");
  struct Storage {
    std::string name;
    Protocol protocol;
    std::optional<double> rate;
  };
  const Storage storages[] = {
      {"https HTTP/2", Protocol::Http2, std::nullopt},
      {"https HTTP/1.1", Protocol::Http1, std::nullopt},
      {"slow HTTP/2", Protocol::Http2, kSlowBytesPerSecond},
      {"slow HTTP/1.1", Protocol::Http1, kSlowBytesPerSecond},
  };
  std::map<std::string, double> waiting_cpu;
  for (const auto& storage : storages) {
    auto server = test_support::standin::StandinServer::start(
        "storage.pelmora.test", storage_routes(storage.rate), storage.protocol);
    if (!server) {
      std::fprintf(stderr, "upload_bench: %s\n", server.error().message.c_str());
      return finish(1);
    }
    const bool slow = storage.rate.has_value();
    // Through the front the curl tool takes HTTP/2; so does the program here, to compare like
    // with like.
    const Row row{storage.name, (*api)->base_url(), storage_origin + "/o/curl",
                  slow ? std::min(bytes, kSlowBytes) : bytes,
                  storage.protocol == Protocol::Http2 ? kNegotiatedVersion : kShippedVersion};
    auto sides = run_pairs(row, slow ? slow_file : file, folder, pairs);
    if (!sides) return finish(1);
    print_sides(row, *sides);
    if (slow) {
      waiting_cpu[storage.name] = bench::median(sides->program.cpu_per_gib);
    } else {
      print_throughput(row, *sides);
    }
    std::fflush(stdout);
  }
  const double waiting = waiting_cpu["slow HTTP/2"] / waiting_cpu["slow HTTP/1.1"];
  std::printf(
      "upload CPU ratio while a peer reading %.0f MiB/s holds the upload back (program, "
      "HTTP/2 / HTTP/1.1): %.2f (goal <= %.2f: %s)\n",
      kSlowBytesPerSecond / (1 << 20), waiting, kWaitingCpuGoal,
      waiting <= kWaitingCpuGoal ? "met" : "missed");
  return finish(0);
}

int demo(std::uint64_t bytes) {
  auto service = test_support::DemoService::start("bench-collector-key");
  if (!service) {
    std::fprintf(stderr, "upload_bench: %s (run this under with-standins)\n",
                 service.error().message.c_str());
    return 1;
  }
  const auto folder = fs::temp_directory_path() / fmt::format("pelmora-demo-bench-{}", ::getpid());
  fs::create_directories(folder);
  const fs::path file = folder / "upload.bin";
  bench::write_sample_file(file, bytes, 3);
  const auto [cookie, token] = test_support::demo_sign_in();
  const std::string api_base = fmt::format("https://{}", test_support::demo_api_host);
  const Measured run = bench::run_child({bench::self_path(), "upload-client", api_base,
                                         file.string(), token, std::string(kShippedVersion)},
                                        folder);
  fs::remove_all(folder);

  // Whole when the service lists the file with every byte.
  const auto listed =
      test_support::demo_call("GET", api_base + "/files", {"Authorization: Bearer " + token});
  const auto files = nlohmann::json::parse(listed.body, nullptr, false);
  const bool whole = run.ok && files.is_array() && files.size() == 1 &&
                     files[0].value("size", std::uint64_t{0}) == bytes;
  std::printf(
      "demo upload through the storage stand-in (PUT over HTTP/1.1): %llu bytes, wall %.2f s (%.1f "
      "MiB/s), "
      "CPU %.2f s/GiB, peak RSS %.2f MiB (goal: completes whole: %s)\n",
      static_cast<unsigned long long>(bytes), run.seconds,
      static_cast<double>(bytes) / (1 << 20) / run.seconds,
      run.cpu_seconds / (static_cast<double>(bytes) / kGiB), run.peak_rss_mib,
      whole ? "met" : "missed");
  return whole ? 0 : 1;
}

int usage() {
  std::fprintf(stderr, "usage: upload_bench compare [BYTES] [PAIRS] | demo [BYTES]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string_view mode = argv[1];
  if (mode == "compare") {
    const std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : kDefaultBytes;
    const int pairs = argc > 3 ? std::max(kMinPairs, std::atoi(argv[3])) : kMinPairs;
    return bytes > 0 ? compare(bytes, pairs) : usage();
  }
  if (mode == "demo") {
    const std::uint64_t bytes = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : kDemoBytes;
    return bytes > 0 ? demo(bytes) : usage();
  }
  if (mode == "upload-client" && argc == 6) {
    return upload_client(argv[2], argv[3], argv[4], argv[5]);
  }
  return usage();
}
