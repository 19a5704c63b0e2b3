// The answer time of the local page origin: one full answer (lookup, Brotli decoding, content
// policy with a fresh nonce) for each HTML page of the built-in table, as the host serves a load.
#include <benchmark/benchmark.h>

#include <string>

#include "config/context.h"
#include "config/local_origin.h"
#include "config/local_page_handler.h"

namespace {

using namespace pelmora_desktop::app_context;

void answer_page(benchmark::State& state, const std::string& key) {
  static const auto context = create_context(embedded_asset_table());
  const std::string url = std::string(local_app_origin) + key;
  for (auto _ : state) {
    auto response = local_page_handler(*context.assets, context.configuration.security, url);
    if (response.status != 200) state.SkipWithError(("no page at " + url).c_str());
    benchmark::DoNotOptimize(response);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // One benchmark per HTML page of the table, whatever the table holds.
  for (const auto& file : embedded_asset_table().iterate()) {
    const std::string key(file.key);
    if (!key.ends_with(".html")) continue;
    benchmark::RegisterBenchmark(("local_page" + key).c_str(), [key](benchmark::State& state) {
      answer_page(state, key);
    })->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
