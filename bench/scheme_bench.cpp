// Each request on the app-local scheme decompresses its page file anew; this measures that cost
// per file, and for a name that falls back to the page through every candidate.

#include <benchmark/benchmark.h>

#include "host/app_scheme.hpp"

namespace {

void answer(benchmark::State& state, const char* uri) {
    for (auto _ : state) {
        auto response = mirastel::host::answer_asset_request(uri);
        benchmark::DoNotOptimize(response);
        state.SetBytesProcessed(state.bytes_processed() + static_cast<int64_t>(response.body.size()));
    }
}

BENCHMARK_CAPTURE(answer, index, "mirastel://localhost/");
BENCHMARK_CAPTURE(answer, styles, "mirastel://localhost/styles.css");
BENCHMARK_CAPTURE(answer, updater_script, "mirastel://localhost/updater.js");
BENCHMARK_CAPTURE(answer, missing_falls_back, "mirastel://localhost/missing/deep/name.png");

}  // namespace
