// Verifying a downloaded package: one BLAKE2b pass for prehashed signatures, the whole package
// through Ed25519 for legacy ones. Sizes are typical AppImage sizes.

#include <benchmark/benchmark.h>

#include <map>
#include <random>
#include <string>

#include "harness/minisign_keys.hpp"
#include "updater/minisign.hpp"

namespace {

struct Fixture {
    mirastel::test::MinisignKeys keys;
    std::map<std::pair<size_t, bool>, std::pair<std::string, std::string>>
        packages;  // size, legacy -> bytes, signature

    const std::pair<std::string, std::string>& package(size_t size, bool legacy) {
        auto& entry = packages[{size, legacy}];
        if (entry.first.empty()) {
            std::mt19937 random(42);
            entry.first.resize(size);
            for (auto& c : entry.first) c = static_cast<char>(random());
            entry.second = keys.sign(entry.first, "timestamp:1\tversion:0.3.0", legacy);
        }
        return entry;
    }
};

Fixture& fixture() {
    static Fixture f;
    return f;
}

void verify(benchmark::State& state) {
    const auto size = static_cast<size_t>(state.range(0)) << 20;
    const bool legacy = state.range(1) != 0;
    const auto& [bytes, signature] = fixture().package(size, legacy);
    const auto key = fixture().keys.public_key_base64();
    const std::span data(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    for (auto _ : state) {
        auto result = mirastel::updater::verify_package(data, {key, signature, "0.3.0", true});
        if (!result) state.SkipWithError(result.error().message.c_str());
        benchmark::DoNotOptimize(result);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(size));
}

BENCHMARK(verify)->ArgsProduct({{1, 16, 96}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace
