// A first install of 2,000 files of 16 KiB and 10 of 8 MiB from a loopback HTTPS server, through
// apply with the production download function on 8 workers, against `curl --parallel
// --parallel-max 8` downloading the same files to disk followed by `openssl dgst -sha256` over
// them. Each repetition runs both, in alternating order, against the same server; the server
// lives in a child process so that the files it holds are not counted in this process's peak
// resident memory, which is reported against the bound of 8 times the largest file plus 64 MiB.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/tls_test_server.h"
#include "updater/common/text.h"
#include "updater/fetch/fetch.h"
#include "updater/update/apply.h"

namespace {

using namespace updater;
namespace fs = std::filesystem;

constexpr int kSmallFiles = 2000;
constexpr std::size_t kSmallBytes = 16 << 10;
constexpr int kLargeFiles = 10;
constexpr std::size_t kLargeBytes = 8 << 20;
constexpr int kFiles = kSmallFiles + kLargeFiles;
constexpr int kWorkers = 8;

std::size_t size_of(int i) { return i < kSmallFiles ? kSmallBytes : kLargeBytes; }

std::string path_of(int i) {
    return "Contents/Resources/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin";
}

// The content of file `i`, made piece by piece (pieces of a multiple of 8 bytes), so that the
// digest can be taken without holding a large file whole.
class Content {
public:
    explicit Content(int i)
        : state_(0x9E3779B97F4A7C15ull ^ (static_cast<std::uint64_t>(i) << 20)) {}
    void next(char* out, std::size_t bytes) {
        for (std::size_t j = 0; j < bytes; j += 8) {
            state_ ^= state_ << 13;
            state_ ^= state_ >> 7;
            state_ ^= state_ << 17;
            std::memcpy(out + j, &state_, 8);
        }
    }

private:
    std::uint64_t state_;
};

std::string whole_content(int i) {
    std::string out(size_of(i), '\0');
    Content(i).next(out.data(), out.size());
    return out;
}

std::string digest_of(int i) {
    Content content(i);
    std::vector<char> piece(64 << 10);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (std::size_t left = size_of(i); left > 0;) {
        const std::size_t n = std::min(left, piece.size());
        content.next(piece.data(), n);
        EVP_DigestUpdate(ctx, piece.data(), n);
        left -= n;
    }
    unsigned char md[32];
    EVP_DigestFinal_ex(ctx, md, nullptr);
    EVP_MD_CTX_free(ctx);
    return text::hex_lower({reinterpret_cast<const char*>(md), sizeof md});
}

// The server in a child process; it ends when this process closes the pipe or ends.
class ServerProcess {
public:
    explicit ServerProcess(const ostrel_test::Credential& leaf) {
        int port_pipe[2];
        int life_pipe[2];
        if (::pipe(port_pipe) != 0 || ::pipe(life_pipe) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ < 0) throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::close(port_pipe[0]);
            ::close(life_pipe[1]);
            std::vector<std::string> bodies;
            for (int i = 0; i < kFiles; ++i) bodies.push_back(whole_content(i));
            ostrel_test::TlsTestServer server(leaf, [&](const ostrel_test::Request& request) {
                const int i = std::atoi(request.target.c_str() + 3);  // "/f/<i>"
                return ostrel_test::Reply{.body = bodies.at(static_cast<std::size_t>(i))};
            });
            const std::uint16_t port = server.port();
            (void)!::write(port_pipe[1], &port, sizeof port);
            char c;
            (void)!::read(life_pipe[0], &c, 1);
            server.stop();
            ::_exit(0);
        }
        ::close(port_pipe[1]);
        ::close(life_pipe[0]);
        life_ = life_pipe[1];
        if (::read(port_pipe[0], &port_, sizeof port_) != sizeof port_) {
            throw std::runtime_error("the server did not start");
        }
        ::close(port_pipe[0]);
    }
    ~ServerProcess() {
        ::close(life_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }

private:
    pid_t pid_ = -1;
    int life_ = -1;
    std::uint16_t port_ = 0;
};

struct Setup {
    ostrel_test::TestCa ca;
    ostrel_test::Credential leaf = ca.issue({"localhost"}, {"127.0.0.1"});
    fs::path dir;
    std::unique_ptr<ServerProcess> server;
    std::unique_ptr<manifest::Manifest> manifest;
    std::string curl_command;
    std::string dgst_command;

    Setup() {
        std::string pattern = (fs::temp_directory_path() / "ostrel-apply-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp");
        dir = pattern;
        // Before any thread of this process exists.
        server = std::make_unique<ServerProcess>(leaf);
        ca.write_pem(dir / "ca.pem");
        ::setenv("OSTREL_UPDATER_STATE_DIR", (dir / "state").c_str(), 1);
        ::setenv("OSTREL_UPDATE_WORKERS", std::to_string(kWorkers).c_str(), 1);

        const std::string base = "https://127.0.0.1:" + std::to_string(server->port());
        std::vector<manifest::FileEntry> entries;
        std::ofstream config(dir / "curl.cfg");
        std::ofstream files(dir / "files.txt");
        for (int i = 0; i < kFiles; ++i) {
            const std::string url = base + "/f/" + std::to_string(i);
            entries.emplace_back(
                manifest::FileEntry::Fields{path_of(i), digest_of(i), size_of(i), url});
            config << "url = \"" << url << "\"\noutput = \"" << (dir / "curl" / path_of(i)).string()
                   << "\"\n";
            files << (dir / "curl" / path_of(i)).string() << "\n";
        }
        manifest = std::make_unique<manifest::Manifest>(manifest::Manifest::Fields{
            .version = "1.0", .runtime_version = "3.11", .files = entries});
        curl_command =
            "curl --parallel --parallel-max " + std::to_string(kWorkers) +
            " --http1.1 --silent --no-progress-meter --show-error --fail --create-dirs --cacert '" +
            (dir / "ca.pem").string() + "' --config '" + (dir / "curl.cfg").string() + "'";
        dgst_command =
            "xargs openssl dgst -sha256 < '" + (dir / "files.txt").string() + "' > /dev/null";
    }
    ~Setup() {
        server.reset();
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }
};

Setup& setup() {
    static Setup instance;
    return instance;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double peak_rss_mib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
#ifdef __APPLE__
    return static_cast<double>(usage.ru_maxrss) / (1 << 20);  // bytes
#else
    return static_cast<double>(usage.ru_maxrss) / 1024;  // KiB
#endif
}

void BM_FirstInstallAgainstCurl(benchmark::State& state) {
    Setup& s = setup();
    const common::Fetcher fetch = fetch::make_fetcher({}, {.context = s.ca.client_context()});
    const fs::path app = s.dir / "install/hub";
    int repetition = 0;
    for (auto _ : state) {
        std::error_code ignored;
        fs::remove_all(s.dir / "install", ignored);
        fs::remove_all(s.dir / "curl", ignored);
        fs::create_directories(s.dir / "install");

        double apply_seconds = 0;
        double curl_seconds = 0;
        const auto run_apply = [&] {
            const auto start = std::chrono::steady_clock::now();
            const update::UpdateReport report = update::apply(*s.manifest, app, fetch);
            apply_seconds = seconds_since(start);
            if (report.applied().size() != kFiles) state.SkipWithError("not a full install");
        };
        const auto run_curl = [&] {
            const auto start = std::chrono::steady_clock::now();
            if (std::system(s.curl_command.c_str()) != 0 ||
                std::system(s.dgst_command.c_str()) != 0) {
                state.SkipWithError("curl or openssl failed");
            }
            curl_seconds = seconds_since(start);
        };
        // Alternating which runs first, so that neither always meets the other's dirty pages.
        if (repetition++ % 2 == 0) {
            run_apply();
            run_curl();
        } else {
            run_curl();
            run_apply();
        }
        state.SetIterationTime(apply_seconds);
        state.counters["apply_s"] = apply_seconds;
        state.counters["curl_dgst_s"] = curl_seconds;
        state.counters["ratio"] = apply_seconds / curl_seconds;
    }
}
BENCHMARK(BM_FirstInstallAgainstCurl)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(8);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    setup();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The high-water mark over every install this process ran (the server is another process).
    std::printf("peak resident memory %.1f MiB; bound %.1f MiB (8 x the largest file + 64 MiB)\n",
                peak_rss_mib(), static_cast<double>(8 * kLargeBytes + (64 << 20)) / (1 << 20));
    return 0;
}
