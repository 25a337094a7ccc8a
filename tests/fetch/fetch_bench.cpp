// 2,000 files of 16 KiB from a loopback HTTPS server over 8 threads: one download function
// shared by 8 threads against `curl --parallel --parallel-max 8` with keep-alive, fetching the
// same addresses from the same server in the same run. Both count the TLS handshakes the
// server saw; the summary line gives the time ratio.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/tls_test_server.h"
#include "updater/fetch/fetch.h"

namespace {

using namespace updater;
using updater::common::Fetcher;
using updater::fetch::make_fetcher;

constexpr int kFiles = 2000;
constexpr int kThreads = 8;
constexpr std::size_t kFileBytes = 16384;

struct Setup {
    ostrel_test::TestCa ca;
    ostrel_test::Credential leaf = ca.issue({"localhost"}, {"127.0.0.1"});
    std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                ("ostrel-fetch-bench-" + std::to_string(::getpid()));
    std::string body = std::string(kFileBytes, 'b');
    std::unique_ptr<ostrel_test::TlsTestServer> server;
    std::vector<std::string> urls;
    std::string curl_command;

    Setup() {
        std::filesystem::create_directories(dir);
        ca.write_pem(dir / "ca.pem");
        // Trusted the way a customer's machine trusts its store, before any thread exists.
        ::setenv("SSL_CERT_FILE", (dir / "ca.pem").c_str(), 1);
        server = std::make_unique<ostrel_test::TlsTestServer>(
            leaf, [this](const ostrel_test::Request&) { return ostrel_test::Reply{.body = body}; });
        std::ofstream config(dir / "curl.cfg");
        for (int i = 0; i < kFiles; ++i) {
            urls.push_back(server->url("/f/" + std::to_string(i), "127.0.0.1"));
            config << "url = \"" << urls.back() << "\"\noutput = \"/dev/null\"\n";
        }
        curl_command = "curl --parallel --parallel-max " + std::to_string(kThreads) +
                       " --http1.1 --silent --no-progress-meter --show-error --fail --cacert '" +
                       (dir / "ca.pem").string() + "' --config '" + (dir / "curl.cfg").string() +
                       "'";
    }
    ~Setup() {
        server.reset();
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

struct Totals {
    double seconds = 0;
    int runs = 0;
    double mean() const { return runs > 0 ? seconds / runs : 0; }
};
Totals ostrel_totals, curl_totals;

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_OstrelFetcher(benchmark::State& state) {
    Setup& s = setup();
    int handshakes = 0;
    for (auto _ : state) {
        const int before = s.server->handshakes();
        const auto start = std::chrono::steady_clock::now();
        {
            const common::Fetcher fetch = updater::fetch::make_fetcher({});
            std::atomic<int> next{0};
            std::atomic<int> wrong{0};
            std::vector<std::thread> threads;
            for (int t = 0; t < kThreads; ++t) {
                threads.emplace_back([&] {
                    for (int i = next++; i < kFiles; i = next++) {
                        if (fetch(s.urls[static_cast<std::size_t>(i)]).size() != kFileBytes)
                            ++wrong;
                    }
                });
            }
            for (std::thread& thread : threads) thread.join();
            if (wrong != 0) state.SkipWithError("a download came back wrong");
        }
        ostrel_totals.seconds += seconds_since(start);
        ++ostrel_totals.runs;
        handshakes = s.server->handshakes() - before;
    }
    state.counters["handshakes"] = handshakes;
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OstrelFetcher)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

void BM_CurlParallel(benchmark::State& state) {
    Setup& s = setup();
    int handshakes = 0;
    for (auto _ : state) {
        const int before = s.server->handshakes();
        const auto start = std::chrono::steady_clock::now();
        if (std::system(s.curl_command.c_str()) != 0) {
            state.SkipWithError("curl failed");
            break;
        }
        curl_totals.seconds += seconds_since(start);
        ++curl_totals.runs;
        handshakes = s.server->handshakes() - before;
    }
    state.counters["handshakes"] = handshakes;
    state.counters["files/s"] = benchmark::Counter(static_cast<double>(kFiles) * state.iterations(),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CurlParallel)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (ostrel_totals.runs > 0 && curl_totals.runs > 0) {
        std::printf("mean per run: ostrel %.1f ms, curl %.1f ms; curl/ostrel time ratio %.2f\n",
                    ostrel_totals.mean() * 1e3, curl_totals.mean() * 1e3,
                    curl_totals.mean() / ostrel_totals.mean());
    }
    return 0;
}
