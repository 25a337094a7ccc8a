#include "updater/update/staging.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <system_error>
#include <vector>

#include "updater/common/files.h"

namespace updater::update::detail {
namespace {

constexpr std::string_view kSuffixAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789_";
constexpr std::size_t kSuffixChars = 8;

std::chrono::system_clock::time_point modified(const struct stat& st) {
    const struct timespec& t = common::modified_time(st);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

struct DirCloser {
    void operator()(DIR* dir) const { ::closedir(dir); }
};

}  // namespace

std::string random_staging_suffix() {
    std::random_device source;
    std::uniform_int_distribution<std::size_t> pick(0, kSuffixAlphabet.size() - 1);
    std::string suffix;
    for (std::size_t i = 0; i < kSuffixChars; ++i) suffix += kSuffixAlphabet[pick(source)];
    return suffix;
}

std::filesystem::path make_staging_dir(const std::filesystem::path& parent,
                                       const SuffixFn& suffix) {
    std::filesystem::path candidate;
    for (std::size_t attempt = 0; attempt < STAGING_ATTEMPTS; ++attempt) {
        candidate = parent / (std::string(STAGING_PREFIX) + suffix());
        if (::mkdir(candidate.c_str(), 0700) == 0) return candidate;
        if (errno != EEXIST) common::throw_fs_error("mkdir", candidate, errno);
    }
    common::throw_fs_error("mkdir", candidate, EEXIST);
}

bool is_staging_name(std::string_view name) {
    if (!name.starts_with(STAGING_PREFIX)) return false;
    name.remove_prefix(STAGING_PREFIX.size());
    return name.size() == kSuffixChars &&
           name.find_first_not_of(kSuffixAlphabet) == std::string_view::npos;
}

void sweep_abandoned_staging(const std::filesystem::path& parent,
                             const std::filesystem::path& app_dir,
                             std::chrono::system_clock::time_point now) {
    const std::string_view app_name = common::split_last_component(app_dir.native()).name;
    // The live install, however it is reached: an entry that is it, by name or through a link,
    // is never removed.
    struct stat app {};
    const bool app_found = ::stat(app_dir.c_str(), &app) == 0;
    const std::unique_ptr<DIR, DirCloser> dir(::opendir(parent.c_str()));
    if (!dir) return;
    // Collected first: removing entries while reading the directory may hide others from it.
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir.get())) {
        const std::string_view name = entry->d_name;
        if (is_staging_name(name) && name != app_name) names.emplace_back(name);
    }
    for (const std::string& name : names) {
        const std::filesystem::path path = parent / name;
        struct stat st {};
        // Followed, so that a link to a directory is judged by the directory it names.
        if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        if (app_found && st.st_dev == app.st_dev && st.st_ino == app.st_ino) continue;
        if (now - modified(st) < STAGING_TTL_SECONDS) continue;
        // A link is judged by what it names, but neither goes.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // Taken under a fresh name of its own before anything in it goes. The removal works
        // through descriptors, so it follows a tree that is renamed meanwhile: an update still
        // filling this one (a clock stepped forward makes it look abandoned) would rename it
        // into place as the install, and the removal would go on emptying the install. Once
        // taken, that update's own steps by name fail instead, and nothing is changed.
        std::filesystem::path taken;
        try {
            taken = make_staging_dir(parent);
        } catch (const std::system_error&) {
            return;
        }
        if (::rename(path.c_str(), taken.c_str()) != 0) {
            ::rmdir(taken.c_str());
            continue;
        }
        common::remove_tree_quietly(taken);
    }
}

}  // namespace updater::update::detail
