// Planning an up-to-date per-file install reads and hashes every listed file, so its speed
// is bounded by SHA-256 over the install. This compares it with `sha256sum` over the same
// files in the same run and prints the ratio.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "updater/common/digest.h"
#include "updater/update/markers.h"
#include "updater/update/plan.h"

extern char** environ;

namespace {

using namespace updater;
using updater::common::sha256_bytes;
using updater::manifest::FileEntry;
using updater::manifest::Manifest;
using updater::update::BUNDLE_MARKER;
using updater::update::plan;
using updater::update::RUNTIME_MARKER;
using updater::update::UpdatePlan;

namespace fs = std::filesystem;
using manifest::FileEntry;
using manifest::Manifest;

constexpr int kFiles = 2000;
constexpr std::size_t kTotalBytes = 200u << 20;
constexpr std::size_t kFileBytes = kTotalBytes / kFiles;

struct Install {
    fs::path root;
    fs::path app;
    std::vector<std::string> paths;  // absolute, for sha256sum
    std::vector<FileEntry> entries;

    Install() {
        std::string pattern = (fs::temp_directory_path() / "ostrel-plan-bench-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        root = pattern;
        app = root / "app";
        ::setenv("OSTREL_UPDATER_STATE_DIR", (root / "state").c_str(), 1);

        std::uint64_t state = 0x9E3779B97F4A7C15ull;
        std::string content(kFileBytes, '\0');
        for (int i = 0; i < kFiles; ++i) {
            for (std::size_t j = 0; j + 8 <= content.size(); j += 8) {
                state ^= state << 13;
                state ^= state >> 7;
                state ^= state << 17;
                std::memcpy(content.data() + j, &state, 8);
            }
            const std::string rel =
                "Contents/Resources/d" + std::to_string(i % 40) + "/f" + std::to_string(i) + ".bin";
            fs::create_directories((app / rel).parent_path());
            std::ofstream(app / rel, std::ios::binary) << content;
            entries.push_back(manifest::FileEntry({rel, updater::common::sha256_bytes(content),
                                                   content.size(), "https://127.0.0.1/" + rel}));
            paths.push_back((app / rel).string());
        }
        std::ofstream(app / update::BUNDLE_MARKER) << "1.0";
        std::ofstream(app / update::RUNTIME_MARKER) << "3.11";
    }
    ~Install() {
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    Manifest manifest() const {
        return Manifest({.version = "1.0", .runtime_version = "3.11", .files = entries});
    }
};

Install& install() {
    static Install instance;
    return instance;
}

void BM_PlanUpToDate(benchmark::State& state) {
    const Manifest m = install().manifest();
    for (auto _ : state) {
        const update::UpdatePlan p = updater::update::plan(m, install().app);
        if (!p.up_to_date()) state.SkipWithError("install is not up to date");
        benchmark::DoNotOptimize(p);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * kFiles));
}
BENCHMARK(BM_PlanUpToDate)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

void BM_Sha256sum(benchmark::State& state) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>("sha256sum"));
    for (std::string& path : install().paths) argv.push_back(path.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    for (auto _ : state) {
        pid_t pid = 0;
        if (posix_spawnp(&pid, "sha256sum", &actions, nullptr, argv.data(), environ) != 0) {
            state.SkipWithError("cannot start sha256sum");
            break;
        }
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("sha256sum failed");
    }
    posix_spawn_file_actions_destroy(&actions);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileBytes * kFiles));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// Keeps each benchmark's mean time per iteration so that the ratio can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
            Mean& mean = means_[run.run_name.function_name];
            mean.sum += run.GetAdjustedRealTime();
            ++mean.count;
        }
    }
    double mean(const std::string& name) const {
        const auto found = means_.find(name);
        return found == means_.end() || found->second.count == 0
                   ? 0
                   : found->second.sum / found->second.count;
    }

private:
    struct Mean {
        double sum = 0;
        int count = 0;
    };
    std::map<std::string, Mean> means_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    install();
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double plan = reporter.mean("BM_PlanUpToDate");
    const double sha256sum = reporter.mean("BM_Sha256sum");
    if (plan > 0 && sha256sum > 0) {
        std::printf(
            "plan hashes at %.0f%% of sha256sum's speed (%.1f ms vs %.1f ms for %d files, "
            "%zu MiB)\n",
            100.0 * sha256sum / plan, plan, sha256sum, kFiles, kTotalBytes >> 20);
    }
    benchmark::Shutdown();
    return 0;
}
