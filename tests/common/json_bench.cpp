// Reading and writing manifest-like documents of 0.1, 1 and 10 MB: the throughput (MB/s)
// should stay flat as the document grows, showing both directions are linear.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "updater/common/json.h"

namespace {

using namespace updater::json;

// About `megabytes` of a manifest: a few top-level members and file entries with a path,
// a digest, a size and an address, some with non-ASCII text and a floating member.
std::u32string manifest_text(double megabytes) {
    const std::size_t target = static_cast<std::size_t>(megabytes * 1024 * 1024);
    std::string doc =
        "{\n  \"version\": \"1.2.3\",\n  \"runtime_version\": \"3.12.1\",\n"
        "  \"notes\": [\"Faster start\", \"Fixes\"],\n  \"files\": [\n";
    for (std::size_t i = 0; doc.size() < target; ++i) {
        char entry[400];
        std::snprintf(
            entry, sizeof entry,
            "    {\"path\": \"OstrelHub.app/Contents/Resources/lib/module_%zu/caf\\u00e9.so\", "
            "\"sha256\": \"%016zx9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f0\", "
            "\"size\": %zu, \"ratio\": %zu.25e-3, "
            "\"url\": \"https://downloads.example.invalid/hub/1.2.3/module_%zu.so\"},\n",
            i, i, 1000 + i * 37, i, i);
        doc += entry;
    }
    doc +=
        "    {\"path\": \"last\", \"sha256\": \"00\", \"size\": 0, \"url\": \"https://x\"}\n  ],\n"
        "  \"sig\": \"AAAA\"\n}\n";
    return std::u32string(doc.begin(), doc.end());
}

void BM_Parse(benchmark::State& state) {
    const std::u32string text = manifest_text(static_cast<double>(state.range(0)) / 10);
    for (auto _ : state) {
        Value v = parse(text);
        benchmark::DoNotOptimize(v);
    }
    // Bytes of the UTF-8 document (all ASCII here, so one per code point).
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Parse)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_WriteCanonical(benchmark::State& state) {
    const Value doc = parse(manifest_text(static_cast<double>(state.range(0)) / 10));
    std::size_t written = 0;
    for (auto _ : state) {
        std::string out = write_canonical(doc);
        written = out.size();
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_WriteCanonical)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
