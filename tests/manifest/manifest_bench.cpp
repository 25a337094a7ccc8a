// Cost of loading a signed manifest as it grows: each tenfold step in entries must cost about
// ten times as much (no quadratic duplicate check, no repeated string building).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>

#include "tests/support/ed25519_key.h"
#include "updater/common/json.h"
#include "updater/common/text.h"
#include "updater/manifest/manifest.h"

namespace {

using namespace updater;
using updater::manifest::load;
using updater::manifest::LoadOptions;
using updater::manifest::Manifest;
using updater::manifest::sign;

// The signed text travels with the public half of its own key, because each size is signed with a
// different key and load must be given the matching one.
struct Signed {
    std::string text;
    std::string public_hex;
};

// Signed once per size with a key generated for this run.
const Signed& signed_manifest(std::size_t entries) {
    // Google Benchmark may call the benchmark body several times while it settles on an iteration
    // count, and the cache keeps those calls from signing again. A std::map never moves its nodes,
    // so the returned reference stays valid when another size is added.
    static std::map<std::size_t, Signed> cache;
    auto found = cache.find(entries);
    if (found != cache.end()) return found->second;

    const test_support::TestKey key;

    std::string body =
        R"({"version":"4.2.0","runtime_version":"3.11.9","notes":["faster start"],"files":[)";
    char digest[65];
    for (std::size_t i = 0; i < entries; ++i) {
        // Four groups of 16 hex digits fill 64 characters, and the terminator takes the 65th. For
        // i = 1 the groups end in 1, 1eef, 19919 and fffffffffffffffe.
        std::snprintf(digest, sizeof digest, "%016zx%016zx%016zx%016zx", i, i * 7919, i * 104729,
                      ~i);
        // The modulus spreads files over 97 directories while the full index keeps each path
        // distinct: entry 98 becomes d1/f98.bin.
        const std::string path = "OstrelHub.app/Contents/Resources/d" + std::to_string(i % 97) +
                                 "/f" + std::to_string(i) + ".bin";
        body += (i ? "," : "");
        body += R"({"path":")" + path + R"(","sha256":")" + digest + R"(","size":)" +
                std::to_string(i * 31) + R"(,"url":"https://dl.example/hub/4.2.0/)" + path + "\"}";
    }
    body += "]}";
    const std::string text = sign(json::parse(text::decode_utf8(body)), key.pair.get());
    return cache.emplace(entries, Signed{text, key.public_hex}).first->second;
}

void BM_LoadSignedManifest(benchmark::State& state) {
    const auto entries = static_cast<std::size_t>(state.range(0));
    const Signed& m = signed_manifest(entries);
    const LoadOptions options{m.public_hex};
    // Building and signing happen before this loop, so the measured time is that of load plus
    // destroying its result.
    for (auto _ : state) {
        Manifest loaded = load(m.text, options);
        benchmark::DoNotOptimize(loaded.files().data());
    }
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * m.text.size()));
    // The rate is entries times iterations over elapsed time, and kInvert turns it into seconds
    // per entry. Loading 1000 entries in 2 ms shows as 2 µs; linear loading keeps this figure
    // roughly level across the sizes.
    state.counters["per_entry"] = benchmark::Counter(
        static_cast<double>(entries),
        benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_LoadSignedManifest)
    ->Arg(1000)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
