// Brings an application directory to a verified manifest's release, or refuses and leaves the
// live install exactly as it was: it plans first and writes nothing before the plan succeeds;
// a new bundle is assembled in a staging directory beside the application directory and only
// a swap of whole directories touches the live install. Runs on the caller's thread; a per-file
// update runs its file tasks on a pool of worker threads (as many as OSTREL_UPDATE_WORKERS says
// when the update is applied, 8 by default, or as many of them as the system lets it start),
// from which the download function and both callbacks may then be called, several at once; with
// one worker, or when the system lets it start no worker thread at all, everything runs on the
// caller's thread and the download function's `close` is called there once the files are in.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "updater/common/fetcher.h"
#include "updater/manifest/manifest.h"
#include "updater/update/swap.h"

namespace updater::update {

// What `apply` did; read-only like the manifest's records.
class UpdateReport {
public:
    struct Fields {
        // The changed paths in ascending code-point order; for a single-archive release the
        // bundle's name alone; empty when the install was up to date.
        std::vector<std::string> applied;
        std::string version;
        bool runtime_changed = false;

        friend bool operator==(const Fields&, const Fields&) = default;
    };

    explicit UpdateReport(Fields fields) : f_(std::move(fields)) {}

    const std::vector<std::string>& applied() const { return f_.applied; }
    const std::string& version() const { return f_.version; }
    bool runtime_changed() const { return f_.runtime_changed; }

    friend bool operator==(const UpdateReport&, const UpdateReport&) = default;

private:
    Fields f_;
};

std::ostream& operator<<(std::ostream& out, const UpdateReport& report);

// Called after each placed file with the count placed so far, the manifest's file count and the
// file's path; with a pool, from several threads at once and possibly out of order.
using ProgressFn = std::function<void(std::size_t done, std::size_t total, std::string_view path)>;
// Asked before each file; true stops the update with UpdateCancelled.
using CancelFn = std::function<bool()>;

// The named options of apply, meant for designated initialisers.
struct ApplyOptions {
    // The manifest document as received, kept in the install as its manifest copy.
    std::optional<std::string> manifest_text = std::nullopt;
    bool allow_downgrade = false;
    // The floor key; nullopt or empty derives one from the directory's location.
    std::optional<std::string> product = std::nullopt;
    ProgressFn on_progress = {};
    CancelFn should_cancel = {};
};

// Raises the plan's UpdateError; the UpdateError (UpdateCancelled included) of staging, of the
// markers or of the download function; an UpdateError with the disk-error message and the
// system's error as cause for a file-system error met while staging or swapping (among them a
// staging directory that someone else removed meanwhile, which is never made again, and a file
// that already stands in staging, which is never overwritten); and, unchanged, the system's
// error of creating the staging directory and any error of another kind. After an UpdateError
// the staging directory is gone; after an error of another kind it stays, for the sweep of a
// later update.
UpdateReport apply(const manifest::Manifest& m, const std::filesystem::path& app_dir,
                   const common::Fetcher& fetch, const ApplyOptions& options = {});

namespace detail {

// apply with the swap's rename replaceable, so that a test can fail or stop the swap between
// its renames.
UpdateReport apply_with_rename(const manifest::Manifest& m, const std::filesystem::path& app_dir,
                               const common::Fetcher& fetch, const ApplyOptions& options,
                               const RenameFn& rename);

}  // namespace detail

}  // namespace updater::update

template <>
struct std::hash<updater::update::UpdateReport> {
    std::size_t operator()(const updater::update::UpdateReport& report) const noexcept;
};
