// Streams files of growing size through the storage transfer to a local stand-in. Reports the
// throughput and how much the process's peak memory grew: the file is streamed in pieces, so
// that growth must stay flat whatever the file's size.

#include <filesystem>
#include <fstream>
#include <string>

#include <sys/resource.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "src/upload/s3.h"
#include "tests/support/upload_service/upload_service.h"

namespace {

namespace fs = std::filesystem;
using namespace pelmora_desktop;

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

fs::path write_file(std::size_t size) {
  auto path =
      fs::temp_directory_path() / ("pelmora-upload-bench-" + std::to_string(::getpid()) + ".zip");
  std::ofstream out(path, std::ios::binary);
  std::string block(1 << 20, 'z');
  for (std::size_t written = 0; written < size; written += block.size()) {
    out.write(block.data(), static_cast<std::streamsize>(std::min(block.size(), size - written)));
  }
  return path;
}

void storage_transfer(benchmark::State& state) {
  auto size = static_cast<std::size_t>(state.range(0)) << 20;
  auto standin = test_support::UploadServiceStandIn::start("127.0.0.10");
  auto uploader = upload::PresignedS3Uploader::create();
  if (!standin || !uploader) {
    state.SkipWithError("could not start the stand-in or the uploader");
    return;
  }
  auto reply = test_support::reply(200);
  reply.keep_body = false;
  standin->answer("PUT", "/bench", reply);
  auto path = write_file(size);
  auto url = standin->base_url() + "/bench";
  long rss_before = peak_rss_kib();
  for (auto _ : state) {
    auto handle =
        runtime::spawn([uploader = *uploader, url, path] { return uploader->upload(url, path); });
    auto result = handle.wait();
    if (!result || !result->has_value()) {
      state.SkipWithError("the transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(peak_rss_kib() - rss_before) / 1024.0;
  fs::remove(path);
}

BENCHMARK(storage_transfer)
    ->Arg(1)
    ->Arg(64)
    ->Arg(512)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
