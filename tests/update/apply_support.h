// Fixtures shared by the apply tests: a release as files in memory with the manifest that lists
// it, an install of it on disk, and a download function that serves releases from memory and
// records who asked for what, safe to call from several threads at once.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/temp_tree.h"
#include "updater/common/digest.h"
#include "updater/common/fetcher.h"
#include "updater/manifest/manifest.h"
#include "updater/update/markers.h"
#include "updater/update/staging.h"

namespace updater::test_support {

// One release: its files in manifest order, each served at base_url + version + "/" + path.
struct Release {
    std::string version;
    std::vector<std::pair<std::string, std::string>> files;  // path, content
    std::string runtime = "3.11";
    std::string base_url = "https://127.0.0.1/";

    std::string url(const std::string& path) const { return base_url + version + "/" + path; }

    manifest::Manifest manifest() const {
        std::vector<manifest::FileEntry> entries;
        for (const auto& [path, content] : files) {
            entries.emplace_back(manifest::FileEntry::Fields{
                path, common::sha256_bytes(content), content.size(), url(path)});
        }
        return manifest::Manifest(
            {.version = version, .runtime_version = runtime, .files = std::move(entries)});
    }

    // The tree an install of this release holds: its files and both markers.
    Snapshot tree() const {
        Snapshot out;
        for (const auto& [path, content] : files) {
            out[path] = {'f', content};
            for (fs::path dir = fs::path(path).parent_path(); !dir.empty();
                 dir = dir.parent_path()) {
                out[dir.string()] = {'d', ""};
            }
        }
        out[std::string(update::BUNDLE_MARKER)] = {'f', version};
        out[std::string(update::RUNTIME_MARKER)] = {'f', runtime};
        return out;
    }

    // Writes the release into `app` as an earlier update would have left it.
    void install(const fs::path& app) const {
        for (const auto& [path, content] : files) write_text(app / path, content);
        write_text(app / update::BUNDLE_MARKER, version);
        write_text(app / update::RUNTIME_MARKER, runtime);
    }
};

// Serves the files of the releases it was given. `before_serving`, when set, runs first on
// every call (it may throw or wait); `on_close` replaces the plain count of close calls.
class FakeDownloads {
public:
    explicit FakeDownloads(const std::vector<Release>& releases) {
        for (const Release& r : releases) {
            for (const auto& [path, content] : r.files) bodies_.emplace_back(r.url(path), content);
        }
    }

    std::function<void(const std::string& url)> before_serving;
    std::function<void()> on_close;

    common::Fetcher fetcher(bool with_close = true) {
        common::Fetcher f{[this](std::string_view url) { return serve(std::string(url)); }};
        if (with_close) {
            f.close = [this] {
                {
                    const std::lock_guard lock(mutex_);
                    ++closes_;
                    close_threads_.insert(std::this_thread::get_id());
                }
                if (on_close) on_close();
            };
        }
        return f;
    }

    std::vector<std::string> asked() const {
        const std::lock_guard lock(mutex_);
        return asked_;
    }
    std::multiset<std::string> asked_set() const {
        const std::lock_guard lock(mutex_);
        return {asked_.begin(), asked_.end()};
    }
    std::set<std::thread::id> threads() const {
        const std::lock_guard lock(mutex_);
        return threads_;
    }
    int closes() const {
        const std::lock_guard lock(mutex_);
        return closes_;
    }
    std::set<std::thread::id> close_threads() const {
        const std::lock_guard lock(mutex_);
        return close_threads_;
    }

private:
    std::string serve(const std::string& url) {
        {
            const std::lock_guard lock(mutex_);
            asked_.push_back(url);
            threads_.insert(std::this_thread::get_id());
        }
        if (before_serving) before_serving(url);
        const auto found = std::find_if(bodies_.begin(), bodies_.end(),
                                        [&](const auto& body) { return body.first == url; });
        if (found == bodies_.end()) throw std::runtime_error("404 " + url);
        return found->second;
    }

    std::vector<std::pair<std::string, std::string>> bodies_;
    mutable std::mutex mutex_;
    std::vector<std::string> asked_;
    std::set<std::thread::id> threads_;
    int closes_ = 0;
    std::set<std::thread::id> close_threads_;
};

// The staging directories (names starting with the staging prefix, of any type) in `parent`.
inline std::vector<fs::path> staging_dirs(const fs::path& parent) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(parent)) {
        if (entry.path().filename().string().starts_with(update::detail::STAGING_PREFIX)) {
            out.push_back(entry.path());
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Dates `path` (not following a link) `age` before now.
inline void set_age(const fs::path& path, std::chrono::seconds age) {
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    const struct timespec when = {now.tv_sec - static_cast<time_t>(age.count()), now.tv_nsec};
    const struct timespec times[2] = {when, when};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::system_category(), "utimensat " + path.string());
    }
}

}  // namespace updater::test_support
