#include "updater/update/apply.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>

#include "updater/common/files.h"
#include "updater/common/records.h"
#include "updater/errors/errors.h"
#include "updater/update/bundle.h"
#include "updater/update/callbacks.h"
#include "updater/update/copy.h"
#include "updater/update/download.h"
#include "updater/update/markers.h"
#include "updater/update/os_reason.h"
#include "updater/update/paths.h"
#include "updater/update/plan.h"
#include "updater/update/staging.h"
#include "updater/update/staging_tree.h"
#include "updater/update/swap.h"
#include "updater/update/task_pool.h"
#include "updater/update/workers.h"

namespace updater::update {

using errors::UpdateCancelled;
using errors::UpdateError;
using manifest::FileEntry;
using manifest::Manifest;
namespace fs = std::filesystem;

namespace {

constexpr const char* kDiskError =
    "the update could not be written to disk — nothing was changed (";

// The directory spelled by its own name, so that staging is made beside it, where the swap
// looks for it, and never inside it: "." components and repeated or trailing separators are
// dropped as written ("/a/hub/." is "/a/hub"), and a last ".." (or a bare ".") is resolved the
// way the swap resolves it.
fs::path own_path(const fs::path& app_dir) {
    fs::path out;
    for (const fs::path& part : app_dir) {
        if (part.empty() || part == ".") continue;
        out /= part;
    }
    if (out.empty()) out = app_dir.has_root_directory() ? app_dir.root_path() : fs::path(".");
    out = detail::own_name(out);
    // The system takes a ".." after a link from the link's target, while the files' paths are
    // formed lexically, dropping the link with its ".."; left as written, staging and the
    // install would each be filled in one directory and renamed in another.
    const bool climbs =
        std::any_of(out.begin(), out.end(), [](const fs::path& p) { return p == ".."; });
    if (climbs) out = fs::weakly_canonical(fs::absolute(out.parent_path())) / out.filename();
    return out;
}

fs::path parent_of(const fs::path& app) {
    const fs::path parent = app.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// What the file tasks of one apply call share. Only `placed` (under `counter_lock`) and `stop`
// are written once the tasks run.
class FileTasks {
public:
    FileTasks(const fs::path& app, const detail::StagingTree& staging, const common::Fetcher& fetch,
              const ApplyOptions& options, const std::set<std::string>& changed_paths,
              std::size_t total)
        : app_(app),
          staging_(staging),
          fetch_(fetch),
          options_(options),
          changed_paths_(changed_paths),
          total_(total) {}

    // Places one file in staging: fetched when it changed, else copied from the live install.
    void stage(const FileEntry& entry) {
        if (stop_.load()) throw UpdateCancelled(detail::CANCELLED);
        // Asked before the download, so that a cancel never waits for one more file.
        if (detail::cancelled(options_.should_cancel)) {
            stop_.store(true);
            throw UpdateCancelled(detail::CANCELLED);
        }
        // Checked again right before anything is written: the file lands where it was checked.
        detail::safe_relpath(staging_.path(), entry.path());
        const detail::StagedSlot slot = staging_.prepare(entry.path());
        bool copied = false;
        if (!changed_paths_.contains(entry.path())) {
            // A live file that vanished since the plan is fetched instead.
            copied = detail::copy_live_file(detail::safe_relpath(app_, entry.path()), slot);
        }
        if (!copied) {
            const std::string body = detail::fetch_and_verify(entry, fetch_);
            common::UniqueFd out = slot.create(0666);
            common::write_all(out.get(), body, slot.path());
            common::close_checked(out, slot.path());
        }

        if (!options_.on_progress) return;
        std::size_t done = 0;
        {
            const std::lock_guard lock(counter_lock_);
            done = ++placed_;
        }
        detail::report(options_.on_progress, done, total_, entry.path());
    }

    // Seen by every task that starts afterwards.
    void stop() { stop_.store(true); }

private:
    const fs::path& app_;
    const detail::StagingTree& staging_;
    const common::Fetcher& fetch_;
    const ApplyOptions& options_;
    const std::set<std::string>& changed_paths_;
    const std::size_t total_;
    std::mutex counter_lock_;
    std::size_t placed_ = 0;
    std::atomic<bool> stop_{false};
};

// Fills staging with every file of the manifest. With one worker the files are placed in
// manifest order on this thread and the fetcher's connection is closed afterwards; with more,
// on a pool, and the first failure the collector meets is raised as it was raised, only once
// every task has ended, so that no thread still writes into staging when it is removed.
void stage_files(const Manifest& m, const fs::path& app, const detail::StagingTree& staging,
                 const common::Fetcher& fetch, const ApplyOptions& options,
                 const std::set<std::string>& changed_paths) {
    const std::vector<FileEntry>& files = m.files();
    const std::size_t workers = detail::worker_count(detail::workers_setting());
    FileTasks tasks(app, staging, fetch, options, changed_paths, files.size());

    const auto on_this_thread = [&] {
        for (const FileEntry& entry : files) tasks.stage(entry);
        // The connection belongs to this thread; in the pool path the worker threads' own
        // connections close as those threads end.
        if (fetch.close) fetch.close();
    };
    if (workers == 1) return on_this_thread();

    std::vector<std::function<void()>> jobs;
    jobs.reserve(files.size());
    for (const FileEntry& entry : files)
        jobs.emplace_back([&tasks, &entry] { tasks.stage(entry); });
    std::optional<detail::TaskPool> pool;
    try {
        pool.emplace(workers, std::move(jobs));
    } catch (const std::system_error&) {
        // Not one worker thread could be started (a limit on processes), and no task has run:
        // this thread can still do the work, only more slowly.
        return on_this_thread();
    }
    std::exception_ptr first_failure;
    while (const std::optional<detail::TaskPool::Outcome> outcome = pool->next()) {
        if (outcome->state != detail::TaskPool::State::failed || first_failure) continue;
        first_failure = outcome->error;
        tasks.stop();
        pool->cancel();
    }
    pool.reset();
    if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace

std::ostream& operator<<(std::ostream& out, const UpdateReport& report) {
    out << "UpdateReport(applied=[";
    for (std::size_t i = 0; i < report.applied().size(); ++i) {
        if (i) out << ", ";
        common::write_quoted(out, report.applied()[i]);
    }
    out << "], version=";
    common::write_quoted(out, report.version());
    return out << ", runtime_changed=" << (report.runtime_changed() ? "true" : "false") << ')';
}

UpdateReport apply(const Manifest& m, const fs::path& app_dir, const common::Fetcher& fetch,
                   const ApplyOptions& options) {
    return detail::apply_with_rename(m, app_dir, fetch, options, detail::rename_path);
}

namespace detail {

UpdateReport apply_with_rename(const Manifest& m, const fs::path& app_dir,
                               const common::Fetcher& fetch, const ApplyOptions& options,
                               const RenameFn& rename) {
    const fs::path app = own_path(app_dir);
    const UpdatePlan p =
        plan(m, app, {.allow_downgrade = options.allow_downgrade, .product = options.product});
    if (p.up_to_date()) {
        write_markers(app, m, {.best_effort = true, .manifest_text = options.manifest_text});
        record_floor(app, m, options.product, options.allow_downgrade);
        return UpdateReport({.applied = {}, .version = m.version(), .runtime_changed = false});
    }

    std::set<std::string> changed_paths;
    for (const FileEntry& entry : p.changed()) changed_paths.insert(entry.path());
    const fs::path parent = parent_of(app);
    sweep_abandoned_staging(parent, app, std::chrono::system_clock::now());
    // Outside the wrapping below: until staging exists there is nothing to clean up, and a
    // failure here is the system's own error.
    const fs::path staging = make_staging_dir(parent);

    std::vector<std::string> applied;
    try {
        if (!m.bundle().empty()) {
            stage_bundle(m, staging, fetch, options.on_progress, options.should_cancel);
            applied.push_back(m.bundle());
        } else {
            const StagingTree tree(staging);
            stage_files(m, app, tree, fetch, options, changed_paths);
            // Another update's sweep may have emptied part of staging while the files went in.
            for (const FileEntry& entry : m.files()) tree.expect_file(entry.path());
            applied.assign(changed_paths.begin(), changed_paths.end());
        }
        write_markers(staging, m, {.exclusive = true, .manifest_text = options.manifest_text});
        atomic_swap(staging, app, rename);
    } catch (const UpdateError&) {
        common::remove_tree_quietly(staging);
        throw;
    } catch (const std::system_error& error) {
        common::remove_tree_quietly(staging);
        errors::detail::throw_with_cause(kDiskError + os_reason(error) + ")");
    }
    // Any other error, a worker setting that is not a number among them, passes unchanged and
    // leaves staging for a later sweep.

    // The bundle is in place: nothing the floor does may turn into the disk-error message.
    record_floor(app, m, options.product, options.allow_downgrade);
    return UpdateReport({.applied = std::move(applied),
                         .version = m.version(),
                         .runtime_changed = p.runtime_changed()});
}

}  // namespace detail
}  // namespace updater::update

std::size_t std::hash<updater::update::UpdateReport>::operator()(
    const updater::update::UpdateReport& report) const noexcept {
    const std::hash<std::string> text_hash;
    std::size_t seed = 0;
    updater::common::hash_combine(seed, report.applied().size());
    for (const std::string& path : report.applied()) {
        updater::common::hash_combine(seed, text_hash(path));
    }
    updater::common::hash_combine(seed, text_hash(report.version()));
    updater::common::hash_combine(seed, std::hash<bool>{}(report.runtime_changed()));
    return seed;
}
