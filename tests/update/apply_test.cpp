#include "updater/update/apply.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "tests/support/bounded_child.h"
#include "tests/support/temp_tree.h"
#include "tests/update/apply_support.h"
#include "tests/update/process_limit.h"
#include "updater/common/files.h"
#include "updater/errors/errors.h"
#include "updater/floor/floor.h"
#include "updater/update/markers.h"
#include "updater/update/rollback.h"
#include "updater/update/staging.h"

namespace updater::update {
namespace {

using errors::UpdateCancelled;
using errors::UpdateError;
using errors::detail::cause_of;
using manifest::Manifest;
using test_support::FakeDownloads;
using test_support::read_text;
using test_support::Release;
using test_support::ScopedEnv;
using test_support::set_age;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::staging_dirs;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCancelled = "update cancelled — nothing was changed";
constexpr const char* kDownload =
    "couldn't download part of the update — check your connection and retry";
constexpr const char* kDiskError =
    "the update could not be written to disk — nothing was changed (";

struct stat stat_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) throw std::system_error(errno, std::system_category());
    return st;
}

const struct timespec& mtime_of(const struct stat& st) {
#ifdef __APPLE__
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}

const struct timespec& atime_of(const struct stat& st) {
#ifdef __APPLE__
    return st.st_atimespec;
#else
    return st.st_atim;
#endif
}

std::string regex_escaped(const std::string& text) {
    return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

bool same_time(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// An install beside its siblings, two releases of it and a download function serving both.
// Every test starts with OSTREL_UPDATE_WORKERS unset; the fixture restores it afterwards.
class ApplyTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv state{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    ScopedEnv workers{"OSTREL_UPDATE_WORKERS", std::nullopt};
    fs::path parent = tmp / "parent";
    fs::path app = parent / "hub";
    fs::path previous = parent / "hub.previous";
    Release v1{"1.0",
               {{"Contents/Info.plist", "plist 1"},
                {"Contents/MacOS/Hub", "binary 1"},
                {"Contents/Resources/a b.txt", "text"},
                {"Contents/Resources/old.txt", "only in 1.0"}}};
    Release v2{"2.0",
               {{"Contents/Info.plist", "plist 2"},
                {"Contents/MacOS/Hub", "binary 2"},
                {"Contents/Resources/a b.txt", "text"},
                {"Contents/Resources/new/deep.txt", "new in 2.0"}}};
    const std::vector<std::string> v2_changed = {"Contents/Info.plist", "Contents/MacOS/Hub",
                                                 "Contents/Resources/new/deep.txt"};
    FakeDownloads downloads{{v1, v2}};

    void SetUp() override { fs::create_directories(parent); }

    static void set_workers(const std::optional<std::string>& value) {
        if (value) {
            ::setenv("OSTREL_UPDATE_WORKERS", value->c_str(), 1);
        } else {
            ::unsetenv("OSTREL_UPDATE_WORKERS");
        }
    }

    std::multiset<std::string> urls_of(const Release& r, const std::vector<std::string>& paths) {
        std::multiset<std::string> out;
        for (const std::string& path : paths) out.insert(r.url(path));
        return out;
    }

    // Starts every row from `installed` (or nothing) beside no other sibling.
    void reset(const std::optional<Release>& installed) {
        fs::remove_all(parent);
        fs::create_directories(parent);
        if (installed) installed->install(app);
    }
};

TEST(UpdateReportTest, IsAValueWithATextForm) {
    const UpdateReport a({.applied = {"a", "b'c"}, .version = "2.0", .runtime_changed = true});
    const UpdateReport same({.applied = {"a", "b'c"}, .version = "2.0", .runtime_changed = true});
    const UpdateReport other({.applied = {"a"}, .version = "2.0", .runtime_changed = true});
    EXPECT_EQ(a, same);
    EXPECT_NE(a, other);
    EXPECT_EQ(std::hash<UpdateReport>{}(a), std::hash<UpdateReport>{}(same));
    EXPECT_EQ(::testing::PrintToString(a),
              "UpdateReport(applied=['a', 'b\\'c'], version='2.0', runtime_changed=true)");
}

// The main paths, on one worker and on a pool: the live directory ends up holding exactly the
// release (files the manifest no longer lists are not carried over), the old bundle is kept,
// only changed files are downloaded and the floor is raised.
TEST_F(ApplyTest, AnUpdateOrAFirstInstallLeavesExactlyTheRelease) {
    struct Case {
        const char* name;
        bool installed;
        std::optional<std::string> workers;
    };
    const Case cases[] = {
        {"update on one worker", true, "1"},
        {"update on the default pool", true, std::nullopt},
        {"first install on one worker", false, "1"},
        {"first install on the default pool", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.installed ? std::optional(v1) : std::nullopt);
        set_workers(c.workers);
        FakeDownloads served({v1, v2});

        const UpdateReport report = apply(v2.manifest(), app, served.fetcher());

        std::vector<std::string> fetched = v2_changed;
        if (!c.installed) {
            fetched = {"Contents/Info.plist", "Contents/MacOS/Hub", "Contents/Resources/a b.txt",
                       "Contents/Resources/new/deep.txt"};
        }
        // A first install has no runtime marker, so its runtime counts as changed.
        EXPECT_EQ(report, UpdateReport({fetched, "2.0", !c.installed}));
        EXPECT_EQ(served.asked_set(), urls_of(v2, fetched));
        EXPECT_EQ(snapshot(app), v2.tree());
        if (c.installed) {
            EXPECT_EQ(snapshot(previous), v1.tree());
        } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(previous)));
        }
        EXPECT_TRUE(staging_dirs(parent).empty());
        EXPECT_EQ(stat_of(app).st_mode & 07777, 0700u) << "the staging directory's mode";
        EXPECT_EQ(floor::read_floor(detail::product_key(app, std::nullopt)), "2.0");
    }
}

// Nothing to change: only the records are refreshed, best effort; nothing is swept, staged,
// downloaded or closed, and the worker setting is never read (it would fail here).
TEST_F(ApplyTest, AnUpToDateInstallOnlyRefreshesItsRecords) {
    struct Case {
        const char* name;
        bool marker_writable;
    };
    const Case cases[] = {
        {"a missing bundle marker is written again", true},
        {"a marker that cannot be written does not fail the call", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v2);
        fs::remove(app / BUNDLE_MARKER);
        if (!c.marker_writable) fs::create_directory(app / BUNDLE_MARKER);
        const fs::path leftover = parent / ".ostrel-update-abandon";
        fs::create_directory(leftover);
        set_age(leftover, 7h);
        set_workers("not a number");
        FakeDownloads served({v2});

        const UpdateReport report = apply(v2.manifest(), app, served.fetcher(),
                                          {.manifest_text = "the document", .product = "hub"});

        EXPECT_EQ(report, UpdateReport({{}, "2.0", false}));
        EXPECT_TRUE(served.asked().empty());
        EXPECT_EQ(served.closes(), 0);
        EXPECT_EQ(staging_dirs(parent), std::vector<fs::path>{leftover});
        EXPECT_EQ(floor::read_floor("hub"), "2.0");
        if (c.marker_writable) {
            Snapshot expected = v2.tree();
            expected[std::string(MANIFEST_COPY)] = {'f', "the document"};
            EXPECT_EQ(snapshot(app), expected);
        } else {
            EXPECT_TRUE(fs::is_directory(app / BUNDLE_MARKER));
            EXPECT_FALSE(fs::exists(app / MANIFEST_COPY)) << "no copy after a failed marker";
        }
    }
}

// Only the runtime changed: every file is copied from the live install, none is fetched, and
// each copy keeps its permission bits and times; a link in the live install is followed.
TEST_F(ApplyTest, WhenOnlyTheRuntimeChangedEveryFileIsCopiedWithItsMetadata) {
    for (const char* setting : {"1", "4"}) {
        SCOPED_TRACE(std::string("workers ") + setting);
        reset(v2);
        set_workers(setting);
        write_text(app / RUNTIME_MARKER, "3.10");
        const fs::path linked = app / "Contents/Resources/a b.txt";
        fs::remove(linked);
        write_text(tmp / "elsewhere/a b.txt", "text");
        fs::create_symlink(tmp / "elsewhere/a b.txt", linked);

        // An access time ahead of the change time, so that reading the files (the plan hashes
        // them) leaves it as it is under the usual relatime rule.
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const struct timespec accessed = {now.tv_sec + 3600, 123456789};
        const struct timespec modified = {now.tv_sec - 2 * 86400, 987654321};
        std::map<std::string, mode_t> modes = {{"Contents/Info.plist", 0640},
                                               {"Contents/MacOS/Hub", 0751},
                                               {"Contents/Resources/a b.txt", 0604},
                                               {"Contents/Resources/new/deep.txt", 0600}};
        for (const auto& [path, mode] : modes) {
            const fs::path target = fs::canonical(app / path);
            ASSERT_EQ(::chmod(target.c_str(), mode), 0);
            const struct timespec times[2] = {accessed, modified};
            ASSERT_EQ(::utimensat(AT_FDCWD, target.c_str(), times, 0), 0);
        }
        FakeDownloads served({v2});

        const UpdateReport report = apply(v2.manifest(), app, served.fetcher());

        EXPECT_EQ(report, UpdateReport({{}, "2.0", true}));
        EXPECT_TRUE(served.asked().empty());
        EXPECT_EQ(snapshot(app), v2.tree()) << "the link became the file it named";
        for (const auto& [path, mode] : modes) {
            SCOPED_TRACE(path);
            const struct stat st = stat_of(app / path);
            EXPECT_EQ(st.st_mode & 07777, mode);
            EXPECT_TRUE(same_time(mtime_of(st), modified));
            EXPECT_TRUE(same_time(atime_of(st), accessed));
        }
    }
}

// 1, 0 and -3 run the tasks on the calling thread and close its connection; other values run
// them on a pool, which never calls close.
TEST_F(ApplyTest, TheWorkerSettingChoosesTheCallingThreadOrAPool) {
    struct Case {
        const char* name;
        std::optional<std::string> value;
        bool on_caller;
    };
    const Case cases[] = {
        {"unset gives the pool of 8", std::nullopt, false},
        {"4 with blanks around it", " 4\t", false},
        {"exactly one", "1", true},
        {"zero counts as one", "0", true},
        {"a negative value counts as one", "-3", true},
        {"more workers than files", "1000", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v1);
        set_workers(c.value);
        FakeDownloads served({v2});
        apply(v2.manifest(), app, served.fetcher());
        EXPECT_EQ(snapshot(app), v2.tree());
        const bool caller_fetched = served.threads().contains(std::this_thread::get_id());
        EXPECT_EQ(caller_fetched, c.on_caller);
        if (c.on_caller) {
            EXPECT_EQ(served.threads().size(), 1u);
            EXPECT_EQ(served.close_threads(), std::set{std::this_thread::get_id()});
        }
        EXPECT_EQ(served.closes(), c.on_caller ? 1 : 0);
    }
}

// A setting that is not an integer is the operator's mistake, not a refusal of the update:
// its error is not an UpdateError, the install is untouched and the new staging directory is
// left for the sweep. The next update with a sound setting is not disturbed by the leftover.
TEST_F(ApplyTest, AWorkerSettingThatIsNotAnIntegerFailsOutsideTheUpdateErrors) {
    for (const char* bad : {"", "   ", "four", "2.5", "1__0", "0x10"}) {
        SCOPED_TRACE(std::string("setting '") + bad + "'");
        reset(v1);
        set_workers(bad);
        const Snapshot before = snapshot(app);
        FakeDownloads served({v2});
        try {
            apply(v2.manifest(), app, served.fetcher());
            ADD_FAILURE() << "applied";
        } catch (const UpdateError& e) {
            ADD_FAILURE() << "an UpdateError: " << e.what();
        } catch (const std::invalid_argument&) {
        }
        EXPECT_EQ(snapshot(app), before);
        EXPECT_TRUE(served.asked().empty());
        const std::vector<fs::path> left = staging_dirs(parent);
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(snapshot(left[0]).empty());

        set_workers("2");
        apply(v2.manifest(), app, served.fetcher());
        EXPECT_EQ(snapshot(app), v2.tree());
        EXPECT_EQ(staging_dirs(parent), left) << "too young for the sweep";
    }
}

// With one worker, close comes once, after the last file is in staging and before the markers;
// a failed file means it never comes, and a download function without close is fine.
TEST_F(ApplyTest, OneWorkerClosesTheConnectionOnceAfterTheLastFile) {
    set_workers("1");
    {
        SCOPED_TRACE("close after the last file, before the markers");
        reset(v1);
        FakeDownloads served({v2});
        Snapshot staged_at_close;
        std::size_t fetched_at_close = 0;
        served.on_close = [&] {
            fetched_at_close = served.asked().size();
            const std::vector<fs::path> dirs = staging_dirs(parent);
            if (dirs.size() == 1) staged_at_close = snapshot(dirs[0]);
        };
        apply(v2.manifest(), app, served.fetcher());
        EXPECT_EQ(served.closes(), 1);
        EXPECT_EQ(fetched_at_close, v2_changed.size());
        Snapshot files_only = v2.tree();
        files_only.erase(std::string(BUNDLE_MARKER));
        files_only.erase(std::string(RUNTIME_MARKER));
        EXPECT_EQ(staged_at_close, files_only);
    }
    {
        SCOPED_TRACE("a failed file: no close");
        reset(v1);
        FakeDownloads served({v2});
        served.before_serving = [&](const std::string& url) {
            if (url == v2.url("Contents/MacOS/Hub")) throw std::runtime_error("reset by peer");
        };
        EXPECT_THROW(apply(v2.manifest(), app, served.fetcher()), UpdateError);
        EXPECT_EQ(served.closes(), 0);
        EXPECT_EQ(served.asked(), (std::vector<std::string>{v2.url("Contents/Info.plist"),
                                                            v2.url("Contents/MacOS/Hub")}))
            << "a file after the failed one was requested";
    }
    {
        SCOPED_TRACE("no close at all");
        reset(v1);
        FakeDownloads served({v2});
        apply(v2.manifest(), app, served.fetcher(/*with_close=*/false));
        EXPECT_EQ(snapshot(app), v2.tree());
    }
}

// A cancel before any file, after some files and on a pool: the whole parent directory (live
// install, kept bundle, no staging) is byte for byte as before, and the next update works.
TEST_F(ApplyTest, CancellingLeavesTheInstallExactlyAsItWas) {
    struct Case {
        const char* name;
        const char* workers;
        int cancel_at_call;
        // What was downloaded, where the order of the tasks fixes it.
        std::optional<std::vector<std::string>> fetched;
    };
    const Case cases[] = {
        {"before the first file", "1", 1, std::vector<std::string>{}},
        {"after two files are staged", "1", 3,
         std::vector<std::string>{"Contents/Info.plist", "Contents/MacOS/Hub"}},
        {"on a pool", "3", 2, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v1);
        write_text(previous / "kept", "0.9");
        set_workers(c.workers);
        const Snapshot before = snapshot(parent);
        std::atomic<int> calls{0};
        FakeDownloads served({v2});
        try {
            apply(v2.manifest(), app, served.fetcher(),
                  {.should_cancel = [&] { return ++calls == c.cancel_at_call; }});
            ADD_FAILURE() << "applied";
        } catch (const UpdateCancelled& e) {
            EXPECT_STREQ(e.what(), kCancelled);
            EXPECT_FALSE(cause_of(e));
        }
        EXPECT_EQ(snapshot(parent), before);
        if (c.fetched) {
            std::vector<std::string> urls;
            for (const std::string& path : *c.fetched) urls.push_back(v2.url(path));
            EXPECT_EQ(served.asked(), urls);
        }

        apply(v2.manifest(), app, served.fetcher());
        EXPECT_EQ(snapshot(app), v2.tree());
    }
}

// A cancel callback and a progress callback that both throw never fail an update; progress
// counts every file of the manifest, copies as well as downloads.
TEST_F(ApplyTest, FailingCallbacksAreIgnoredAndProgressCountsEveryFile) {
    for (const char* setting : {"1", "4"}) {
        SCOPED_TRACE(std::string("workers ") + setting);
        reset(v1);
        set_workers(setting);
        struct Report {
            std::size_t done, total;
            std::string path;
        };
        std::mutex mutex;
        std::vector<Report> reports;
        FakeDownloads served({v2});
        const UpdateReport report =
            apply(v2.manifest(), app, served.fetcher(),
                  {.on_progress =
                       [&](std::size_t done, std::size_t total, std::string_view path) {
                           {
                               const std::lock_guard lock(mutex);
                               reports.push_back({done, total, std::string(path)});
                           }
                           throw std::runtime_error("the display is gone");
                       },
                   .should_cancel = []() -> bool { throw std::runtime_error("no answer"); }});
        EXPECT_EQ(report.applied(), v2_changed);
        EXPECT_EQ(snapshot(app), v2.tree());

        ASSERT_EQ(reports.size(), v2.files.size());
        std::multiset<std::size_t> done;
        std::multiset<std::string> paths;
        for (const Report& r : reports) {
            EXPECT_EQ(r.total, v2.files.size());
            done.insert(r.done);
            paths.insert(r.path);
        }
        EXPECT_EQ(done, (std::multiset<std::size_t>{1, 2, 3, 4}));
        std::multiset<std::string> listed;
        for (const auto& [path, content] : v2.files) listed.insert(path);
        EXPECT_EQ(paths, listed);
        if (std::string(setting) == "1") {
            for (std::size_t i = 0; i < reports.size(); ++i) {
                EXPECT_EQ(reports[i].done, i + 1);
                EXPECT_EQ(reports[i].path, v2.files[i].first);
            }
        }
    }
}

// Tells when the pool's threads end: each makes a thread_local watch on its first download, and
// the watch's destructor runs as the thread exits, after its last task.
struct ThreadEnds {
    std::mutex mutex;
    std::condition_variable changed;
    int alive = 0;
    std::set<std::thread::id> ended;
};

ThreadEnds& thread_ends() {
    static ThreadEnds ends;
    return ends;
}

struct ThreadWatch {
    ThreadWatch() {
        const std::lock_guard lock(thread_ends().mutex);
        ++thread_ends().alive;
    }
    ~ThreadWatch() {
        {
            const std::lock_guard lock(thread_ends().mutex);
            --thread_ends().alive;
            thread_ends().ended.insert(std::this_thread::get_id());
        }
        thread_ends().changed.notify_all();
    }
};

void watch_this_thread() {
    thread_local ThreadWatch watch;
    (void)watch;
}

// Two workers, twelve files. One thread takes the first file and blocks in its download;
// the other downloads the second file, then meets the third: a failed download (then a cancel
// of the fourth, unless the queue was cancelled first) or a cancel. Only once that thread has
// ended, so that its outcomes are certainly ahead in the collector's queue, does the first
// download fail too.
// Exactly the other thread's first failure must reach the caller, unchanged, and only once
// every thread has ended.
TEST_F(ApplyTest, OnAPoolTheFirstFailureMetIsRaisedOnceEveryTaskHasEnded) {
    Release many{"2.0", {}};
    for (int i = 0; i < 12; ++i) {
        many.files.emplace_back("Contents/f" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                                "content " + std::to_string(i));
    }
    const std::string late = many.url("Contents/f00");
    const std::string succeeds = many.url("Contents/f01");
    const std::string third = many.url("Contents/f02");
    struct Case {
        const char* name;
        bool cancel_first;
    };
    const Case cases[] = {
        {"a failed download met first, a cancel after it", false},
        {"a cancel met first, the late failure after it", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(std::nullopt);
        set_workers("2");
        ThreadEnds& ends = thread_ends();
        {
            const std::lock_guard lock(ends.mutex);
            ASSERT_EQ(ends.alive, 0);
            ends.ended.clear();
        }
        std::map<std::thread::id, std::string> last_download;  // guarded by ends.mutex
        std::optional<std::thread::id> first_failing;          // guarded by ends.mutex
        std::exception_ptr download_failure;
        bool late_in_order = false;

        FakeDownloads served({many});
        served.before_serving = [&](const std::string& url) {
            watch_this_thread();
            std::unique_lock lock(ends.mutex);
            last_download[std::this_thread::get_id()] = url;
            if (url == late) {
                late_in_order = ends.changed.wait_for(lock, 10s, [&] {
                    return first_failing && ends.ended.contains(*first_failing);
                });
                throw UpdateError("the late failure");
            }
            if (url == third && !c.cancel_first) {
                first_failing = std::this_thread::get_id();
                download_failure = std::make_exception_ptr(std::runtime_error("reset by peer"));
                std::rethrow_exception(download_failure);
            }
        };
        const CancelFn should_cancel = [&] {
            const std::lock_guard lock(ends.mutex);
            const auto found = last_download.find(std::this_thread::get_id());
            if (found == last_download.end()) return false;
            if (c.cancel_first && found->second == succeeds) {
                first_failing = std::this_thread::get_id();
                return true;
            }
            return !c.cancel_first && found->second == third;
        };

        try {
            apply(many.manifest(), app, served.fetcher(), {.should_cancel = should_cancel});
            ADD_FAILURE() << "applied";
        } catch (const UpdateCancelled& e) {
            EXPECT_TRUE(c.cancel_first) << "the cancel was not the first failure met";
            EXPECT_STREQ(e.what(), kCancelled);
        } catch (const UpdateError& e) {
            EXPECT_FALSE(c.cancel_first) << e.what();
            EXPECT_STREQ(e.what(), kDownload);
            EXPECT_EQ(cause_of(e), download_failure) << "the cause is not the very error raised";
        }
        {
            const std::lock_guard lock(ends.mutex);
            EXPECT_EQ(ends.alive, 0) << "raised while a worker thread was still running";
        }
        EXPECT_TRUE(late_in_order);
        EXPECT_TRUE(snapshot(parent).empty()) << "staging is removed";
    }
}

TEST_F(ApplyTest, ALiveFileThatVanishedAfterPlanningIsFetchedButNotReported) {
    reset(v1);
    set_workers("1");
    const fs::path unchanged = app / "Contents/Resources/a b.txt";
    bool first = true;
    FakeDownloads served({v2});
    const UpdateReport report = apply(v2.manifest(), app, served.fetcher(), {.should_cancel = [&] {
                                          if (first) fs::remove(unchanged);
                                          first = false;
                                          return false;
                                      }});
    EXPECT_EQ(report.applied(), v2_changed);
    std::vector<std::string> fetched = v2_changed;
    fetched.push_back("Contents/Resources/a b.txt");
    EXPECT_EQ(served.asked_set(), urls_of(v2, fetched));
    EXPECT_EQ(snapshot(app), v2.tree());
}

// The staging directory lies beside the application directory, under a fresh random name and
// owner-only, however the directory is spelled: staging made inside the install would be
// swapped in as part of it, or break the swap.
TEST_F(ApplyTest, StagingIsMadeBesideTheApplicationDirectoryOwnerOnly) {
    const fs::path start = fs::current_path();
    struct Case {
        const char* name;
        fs::path spelled;
        fs::path cwd;
    };
    const Case cases[] = {
        {"a plain path", app, start},
        {"a trailing slash and dot", app.string() + "/./", start},
        {"the working directory as a dot", ".", app},
        {"a last component of two dots", "Contents/..", app},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v1);
        set_workers("1");
        fs::current_path(c.cwd);
        std::vector<fs::path> seen;
        mode_t mode = 0;
        bool first = true;
        FakeDownloads served({v2});
        apply(v2.manifest(), c.spelled, served.fetcher(), {.should_cancel = [&] {
                  if (first) {
                      seen = staging_dirs(parent);
                      if (seen.size() == 1) mode = stat_of(seen[0]).st_mode & 07777;
                  }
                  first = false;
                  return false;
              }});
        fs::current_path(start);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(std::regex_match(seen[0].filename().string(),
                                     std::regex(R"(\.ostrel-update-[a-z0-9_]{8})")));
        EXPECT_EQ(mode, 0700u);
        EXPECT_EQ(snapshot(app), v2.tree());
        EXPECT_EQ(snapshot(previous), v1.tree());
        EXPECT_TRUE(staging_dirs(parent).empty());
    }
}

// The system reads "link/.." as the parent of the link's target, not as the folder that holds
// the link. Every step must find the install where the system does, or the files are planned,
// copied and staged in one place while the swap renames another, and the "update" installs a
// bundle without its files.
TEST_F(ApplyTest, ADirectorySpelledThroughALinkAndBackUpIsUpdatedWhereTheSystemFindsIt) {
    const fs::path start = fs::current_path();
    const fs::path side = tmp / "side";
    const fs::path decoy = parent / "decoy";
    struct Case {
        const char* name;
        fs::path spelled;
        fs::path cwd;
    };
    const Case cases[] = {
        {"absolute", side / "link/../hub", start},
        {"relative to the working directory", "side/link/../hub", tmp.path()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v1);
        set_workers("1");
        fs::remove_all(side);
        fs::create_directories(side);
        write_text(decoy / "keep", "not part of the install");
        fs::create_directory_symlink(decoy, side / "link");
        const Snapshot side_before = snapshot(side);
        fs::current_path(c.cwd);
        FakeDownloads served({v2});
        const UpdateReport report = apply(v2.manifest(), c.spelled, served.fetcher());
        const UpdateReport again = apply(v2.manifest(), c.spelled, served.fetcher());
        fs::current_path(start);
        EXPECT_EQ(report.applied(), v2_changed);
        EXPECT_EQ(served.asked_set(), urls_of(v2, v2_changed));
        EXPECT_TRUE(again.applied().empty());
        EXPECT_EQ(snapshot(app), v2.tree());
        EXPECT_EQ(snapshot(previous), v1.tree());
        EXPECT_EQ(read_text(decoy / "keep"), "not part of the install");
        EXPECT_EQ(snapshot(side), side_before);
        EXPECT_TRUE(staging_dirs(parent).empty());
    }
}

TEST_F(ApplyTest, TheSweepRemovesOnlyStagingTreesSixHoursOld) {
    reset(v1);
    const fs::path old_tree = parent / ".ostrel-update-aaaaaaaa";
    const fs::path young_tree = parent / ".ostrel-update-bbbbbbbb";
    const fs::path archive = parent / ".ostrel-update-cccccccc.zip";
    write_text(old_tree / "Contents/x", "x");
    fs::create_directory(young_tree);
    write_text(archive, "zip");
    set_age(old_tree, 6h + 1min);
    set_age(young_tree, 6h - 1min);
    set_age(archive, 7h);
    apply(v2.manifest(), app, downloads.fetcher());
    EXPECT_EQ(staging_dirs(parent), (std::vector<fs::path>{young_tree, archive}));
    EXPECT_EQ(snapshot(app), v2.tree());
}

// An application directory that happens to be named like staging is the live install: an
// update, one that fails offline after the sweep as well as one that succeeds, keeps it and its
// kept bundle, however old both are, while genuine abandoned staging beside it goes.
TEST_F(ApplyTest, AnApplicationDirectoryNamedLikeStagingIsNeverSwept) {
    const fs::path named = parent / ".ostrel-update-abcdefgh";
    const fs::path named_previous = parent / ".ostrel-update-abcdefgh.previous";
    const fs::path abandoned = parent / ".ostrel-update-zzzzzzzz";
    v1.install(named);
    write_text(named_previous / BUNDLE_MARKER, "0.9");
    write_text(abandoned / "Contents/x", "x");
    for (const fs::path& dir : {named, named_previous, abandoned}) set_age(dir, 7h);
    const Snapshot install = snapshot(named);
    const Snapshot kept = snapshot(named_previous);

    FakeDownloads offline({});
    EXPECT_THROW(apply(v2.manifest(), named, offline.fetcher()), UpdateError);
    EXPECT_EQ(snapshot(named), install);
    EXPECT_EQ(snapshot(named_previous), kept);
    EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));

    set_age(named, 7h);
    apply(v2.manifest(), named, downloads.fetcher());
    EXPECT_EQ(snapshot(named), v2.tree());
    EXPECT_EQ(snapshot(named_previous), install);
    EXPECT_EQ(staging_dirs(parent), (std::vector<fs::path>{named, named_previous}));
}

// A path deeper than the descriptors a process may hold (256 is macOS's usual limit): removing
// the kept and the replaced bundles, and a failed apply's staging, must still work, or from the
// fourth update on every update fails at the swap and nothing can be rolled back to.
TEST_F(ApplyTest, APathDeeperThanTheOpenFileLimitNeverBlocksTheNextUpdates) {
    std::string deep = "Contents/Resources";
    for (int i = 0; i < 300; ++i) deep += "/d";
    deep += "/file";
    std::vector<Release> releases;
    for (const char* version : {"1.0", "2.0", "3.0", "4.0"}) {
        releases.push_back(
            {version, {{deep, "deep"}, {"Contents/MacOS/Hub", std::string("binary ") + version}}});
    }
    Release failing = releases.back();
    failing.version = "5.0";
    failing.files.emplace_back("Contents/never-served", "x");
    FakeDownloads served(releases);
    set_workers("1");

    const test_support::ChildResult child = test_support::run_bounded(
        [&] {
            const struct rlimit limit = {256, 256};
            if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit");
            std::string log;
            for (const Release& r : releases) {
                try {
                    apply(r.manifest(), app, served.fetcher());
                } catch (const std::exception& e) {
                    log += r.version + ": " + e.what() + "\n";
                }
                log += "after " + r.version + ": rollback to '" + rollback_available(app) + "'\n";
            }
            try {
                apply(failing.manifest(), app, served.fetcher());
                log += "5.0 applied\n";
            } catch (const UpdateError&) {
            }
            return log;
        },
        60s);

    ASSERT_TRUE(child.finished) << child.output;
    EXPECT_EQ(child.output,
              "after 1.0: rollback to ''\n"
              "after 2.0: rollback to '1.0'\n"
              "after 3.0: rollback to '2.0'\n"
              "after 4.0: rollback to '3.0'\n");
    EXPECT_EQ(snapshot(app), releases[3].tree());
    EXPECT_EQ(snapshot(previous), releases[2].tree());
    EXPECT_TRUE(staging_dirs(parent).empty()) << "the failed apply's staging is gone";
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "hub.bak")));
    // The scratch directory's own clean-up walks with a descriptor per level, which this very
    // limit (macOS's default for the test process too) would stop.
    common::remove_tree_quietly(app);
    common::remove_tree_quietly(previous);
}

// What stands at the names beside the install is never followed. A link or a file at the kept
// bundle's name is unlinked so that every update still keeps the bundle it replaced, and a
// rollback installs that bundle, never the link's target. A dangling link at the application
// directory's own name (a volume that is gone) is moved aside and unlinked, so the update
// installs instead of failing with "Not a directory" after the whole download.
TEST_F(ApplyTest, LinksAndFilesBesideTheInstallNeverBlockOrRedirectIt) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool installed;
    };
    const fs::path elsewhere = tmp / "elsewhere";
    const Case cases[] = {
        {"a link to a directory at the kept bundle's name",
         [&] { fs::create_directory_symlink(elsewhere, previous); }, true},
        {"a plain file at the kept bundle's name", [&] { write_text(previous, "in the way"); },
         true},
        {"a dangling link at the application directory",
         [&] { fs::create_symlink(tmp / "gone", app); }, false},
    };
    Release v3 = v2;
    v3.version = "3.0";
    v3.files[1].second = "binary 3";
    Release v4 = v2;
    v4.version = "4.0";
    v4.files[1].second = "binary 4";
    const Release* in_order[] = {&v2, &v3, &v4};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.installed ? std::optional(v1) : std::nullopt);
        fs::remove_all(tmp / "state");
        fs::remove_all(elsewhere);
        write_text(elsewhere / BUNDLE_MARKER, "0.1");
        c.arrange();
        const Snapshot outside = snapshot(elsewhere);
        FakeDownloads served({v2, v3, v4});

        const Release* replaced = c.installed ? &v1 : nullptr;
        for (const Release* r : in_order) {
            SCOPED_TRACE(r->version);
            EXPECT_NO_THROW(apply(r->manifest(), app, served.fetcher()));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(app)));
            EXPECT_EQ(snapshot(app), r->tree());
            if (replaced) {
                const bool real_dir = fs::is_directory(fs::symlink_status(previous));
                EXPECT_TRUE(real_dir) << "the kept bundle is not a directory";
                if (real_dir) {
                    EXPECT_EQ(snapshot(previous), replaced->tree());
                }
            } else {
                EXPECT_FALSE(fs::exists(fs::symlink_status(previous)));
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(parent / "hub.bak")));
            EXPECT_TRUE(staging_dirs(parent).empty());
            replaced = r;
        }
        std::string restored;
        EXPECT_NO_THROW(restored = rollback(app));
        EXPECT_EQ(restored, "3.0");
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(app)));
        EXPECT_EQ(snapshot(app), v3.tree());
        EXPECT_EQ(snapshot(elsewhere), outside);
        EXPECT_FALSE(fs::exists(tmp / "gone"));
    }
}

// Making the staging directory is outside the wrapping: its error is the system's own.
TEST_F(ApplyTest, AStagingDirectoryThatCannotBeMadeRaisesTheSystemsError) {
    const fs::path nowhere = tmp / "missing-parent/hub";
    try {
        apply(v2.manifest(), nowhere, downloads.fetcher());
        FAIL() << "applied";
    } catch (const UpdateError& e) {
        FAIL() << "an UpdateError: " << e.what();
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    }
    EXPECT_FALSE(fs::exists(tmp / "missing-parent"));
    EXPECT_TRUE(downloads.asked().empty());
}

// A file-system error of the swap becomes the disk-error message naming the rename's
// destination, with the system's error as cause; staging is removed and the old bundle is back.
TEST_F(ApplyTest, AFailedSwapGivesTheDiskErrorAndRemovesStaging) {
    reset(v1);
    set_workers("1");
    const std::string key = detail::product_key(app, std::nullopt);
    floor::set_floor(key, "1.0");
    const Snapshot before = snapshot(parent);
    const detail::RenameFn failing = [&](const fs::path& from, const fs::path& to) {
        if (to == app && from.filename().string().starts_with(detail::STAGING_PREFIX)) {
            throw fs::filesystem_error("rename", from, to,
                                       std::make_error_code(std::errc::io_error));
        }
        fs::rename(from, to);
    };
    try {
        detail::apply_with_rename(v2.manifest(), app, downloads.fetcher(), {}, failing);
        FAIL() << "applied";
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), kDiskError + std::string("errno ") + std::to_string(EIO) + "; " +
                                std::system_category().message(EIO) + "; " + app.string() + ")");
        try {
            std::rethrow_exception(cause_of(e));
        } catch (const fs::filesystem_error& cause) {
            EXPECT_EQ(cause.code(), std::errc::io_error);
        } catch (...) {
            ADD_FAILURE() << "the cause is not the file-system error";
        }
    }
    EXPECT_EQ(snapshot(parent), before);
    EXPECT_EQ(floor::read_floor(key), "1.0") << "the floor was raised before the swap";
}

// Every staging write can fail for lack of room. Run in a child process limited to 1 MiB per
// file (with SIGXFSZ ignored the write fails with EFBIG), once for a downloaded file and once
// for one copied from the live install.
TEST_F(ApplyTest, AFileTooLargeForTheDiskGivesTheDiskErrorAndRemovesStaging) {
    const std::string big(3 << 20, 'b');
    Release large = v2;
    large.files.emplace_back("Contents/Resources/big.bin", big);
    struct Case {
        const char* name;
        bool installed;
    };
    const Case cases[] = {{"a downloaded file", false}, {"a copied file", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(std::nullopt);
        if (c.installed) {
            large.install(app);
            write_text(app / RUNTIME_MARKER, "3.10");
        }
        const Snapshot before = snapshot(parent);
        FakeDownloads served({large});
        set_workers("2");

        const test_support::ChildResult child = test_support::run_bounded([&] {
            if (!test_support::limit_file_size(1 << 20)) return std::string("setrlimit failed");
            std::string result = "no error";
            try {
                apply(large.manifest(), app, served.fetcher());
            } catch (const UpdateError& e) {
                result = e.what();
                try {
                    std::rethrow_exception(cause_of(e));
                } catch (const fs::filesystem_error& cause) {
                    result += "\ncause " + std::to_string(cause.code().value()) + " " +
                              cause.path1().string();
                } catch (...) {
                    result += "\nanother cause";
                }
            }
            return result + "\nstaging left " + std::to_string(staging_dirs(parent).size());
        });
        ASSERT_TRUE(child.finished) << child.output;
        const std::string& result = child.output;

        const std::string file = regex_escaped((parent / ".ostrel-update-").string());
        const std::string expected = regex_escaped(kDiskError) + "errno " + std::to_string(EFBIG) +
                                     "; " + std::system_category().message(EFBIG) + "; " + file +
                                     "[a-z0-9_]{8}" + "/Contents/Resources/big\\.bin\\)\ncause " +
                                     std::to_string(EFBIG) + " " + file +
                                     "[a-z0-9_]{8}/Contents/Resources/big\\.bin\nstaging left 0";
        EXPECT_TRUE(std::regex_match(result, std::regex(expected))) << result;
        EXPECT_EQ(snapshot(parent), before);
    }
}

// A single-archive release reads no worker setting and, failing, removes its staging tree.
TEST_F(ApplyTest, ASingleArchiveFailureRemovesStagingAndReadsNoWorkerSetting) {
    reset(v1);
    set_workers("not a number");
    const Release archive{"2.0", {{"OstrelHub.zip", "PK"}}};
    const Manifest m({.version = "2.0",
                      .runtime_version = "3.11",
                      .files = archive.manifest().files(),
                      .bundle = "OstrelHub.app"});
    FakeDownloads served({});
    const Snapshot before = snapshot(parent);
    try {
        apply(m, app, served.fetcher());
        FAIL() << "applied";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kDownload);
    }
    EXPECT_EQ(served.asked(), std::vector<std::string>{archive.url("OstrelHub.zip")});
    EXPECT_EQ(snapshot(parent), before);
}

// The changed paths come back in code-point order, not in the manifest's.
TEST_F(ApplyTest, TheReportListsTheChangedPathsSortedWhateverTheManifestsOrder) {
    const Release shuffled{
        "2.0", {{"z.txt", "z"}, {"Contents/b", "b"}, {"Z.txt", "Z"}, {"Contents/a", "a"}}};
    reset(std::nullopt);
    set_workers("1");
    FakeDownloads served({shuffled});
    const UpdateReport report = apply(shuffled.manifest(), app, served.fetcher());
    EXPECT_EQ(report.applied(),
              (std::vector<std::string>{"Contents/a", "Contents/b", "Z.txt", "z.txt"}));
}

// The markers go into staging after the last file (one worker: as close comes). One that cannot
// be written there fails the update with the markers' own message and installs nothing, since a
// bundle without its version would read as not installed. A file already at a marker's name
// stands for a manifest file that the file system takes for the marker (another case of its
// letters on macOS): it is never overwritten.
TEST_F(ApplyTest, AMarkerThatCannotBeWrittenInStagingFailsTheUpdate) {
    struct Case {
        const char* name;
        std::string_view marker;
        bool as_folder;
    };
    const Case cases[] = {
        {"a folder at the bundle marker's name", BUNDLE_MARKER, true},
        {"a folder at the runtime marker's name", RUNTIME_MARKER, true},
        {"a file already at the bundle marker's name", BUNDLE_MARKER, false},
    };
    const std::string key = detail::product_key(app, std::nullopt);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v1);
        set_workers("1");
        floor::set_floor(key, "1.0");
        const Snapshot before = snapshot(parent);
        FakeDownloads served({v2});
        served.on_close = [&] {
            const std::vector<fs::path> dirs = staging_dirs(parent);
            if (dirs.size() != 1) return;
            if (c.as_folder) {
                fs::create_directory(dirs[0] / c.marker);
            } else {
                write_text(dirs[0] / c.marker, "a listed file");
            }
        };
        try {
            apply(v2.manifest(), app, served.fetcher(), {.manifest_text = "the document"});
            ADD_FAILURE() << "applied";
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), "the update could not record its version and was not applied");
            EXPECT_TRUE(cause_of(e));
        }
        EXPECT_EQ(served.closes(), 1) << "the markers were not reached";
        EXPECT_EQ(snapshot(parent), before);
        EXPECT_EQ(floor::read_floor(key), "1.0");

        FakeDownloads again({v2});
        apply(v2.manifest(), app, again.fetcher());
        EXPECT_EQ(snapshot(app), v2.tree());
    }
}

// Another update's sweep can remove this update's staging directory while it runs (a clock
// stepped forward makes both the tree and the install lock look old). The files after that must
// not make it again, half filled: the update fails as a disk error, nothing is swapped in, and
// the next update installs the whole release, owner-only. A sweep that took the files placed so
// far but none of the folders (a file placed meanwhile kept them from going) fails it too.
// Staging goes at a task's cancel poll, once the files before it are in and, on a pool, while
// the later tasks wait at their own poll.
TEST_F(ApplyTest, AStagingDirectoryRemovedMidwayFailsTheUpdateInsteadOfBeingMadeAgain) {
    struct Case {
        const char* name;
        bool installed;
        const char* workers;
        int remove_at_poll;
        bool only_files;
        std::size_t fetched;
    };
    const Case cases[] = {
        {"one worker, once the first file is in", true, "1", 2, false, 1},
        {"a pool, once the first two files are in", false, "2", 3, false, 2},
        {"the files so far taken and the folders left", true, "1", 4, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(c.installed ? std::optional(v1) : std::nullopt);
        set_workers(c.workers);
        const Snapshot before = snapshot(parent);
        std::mutex mutex;
        std::condition_variable changed;
        int polls = 0;
        std::size_t placed = 0;
        bool removed = false;
        const auto remove_staging = [&] {
            for (const fs::path& dir : staging_dirs(parent)) {
                if (!c.only_files) {
                    fs::remove_all(dir);
                    continue;
                }
                std::vector<fs::path> files;
                for (const auto& entry : fs::recursive_directory_iterator(dir)) {
                    if (entry.is_regular_file()) files.push_back(entry.path());
                }
                for (const fs::path& file : files) fs::remove(file);
            }
        };
        const CancelFn poll = [&] {
            std::unique_lock lock(mutex);
            const int poll_number = ++polls;
            const auto ready = static_cast<std::size_t>(c.remove_at_poll - 1);
            if (poll_number == c.remove_at_poll) {
                if (!changed.wait_for(lock, 10s, [&] { return placed == ready; })) return true;
                remove_staging();
                removed = true;
                changed.notify_all();
            } else if (poll_number > c.remove_at_poll) {
                if (!changed.wait_for(lock, 10s, [&] { return removed; })) return true;
            }
            return false;
        };
        const ProgressFn progress = [&](std::size_t, std::size_t, std::string_view) {
            const std::lock_guard lock(mutex);
            ++placed;
            changed.notify_all();
        };
        FakeDownloads served({v2});
        try {
            apply(v2.manifest(), app, served.fetcher(),
                  {.on_progress = progress, .should_cancel = poll});
            ADD_FAILURE() << "applied";
        } catch (const UpdateError& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with(kDiskError + std::string("errno ") +
                                                          std::to_string(ENOENT) + ";"))
                << e.what();
        }
        EXPECT_TRUE(removed);
        EXPECT_EQ(served.asked().size(), c.fetched);
        EXPECT_EQ(snapshot(parent), before);

        FakeDownloads again({v2});
        apply(v2.manifest(), app, again.fetcher());
        EXPECT_EQ(snapshot(app), v2.tree());
        EXPECT_EQ(stat_of(app).st_mode & 07777, 0700u);
    }
}

// Two manifest paths can name one file where the file system ignores case or Unicode form
// (Contents/MacOS/Hub and Contents/MacOS/hub on macOS), and two tasks would then write that one
// file. Names are exact here, so a file planted in staging just before a task writes its own
// stands for the other entry's: it is never overwritten, and the update fails installing nothing.
TEST_F(ApplyTest, AFileThatAlreadyStandsInStagingFailsTheUpdate) {
    struct Case {
        const char* name;
        const char* workers;
        std::string path;
        // Planted during this file's download, or else at the cancel poll before its task.
        bool while_downloading;
    };
    const Case cases[] = {
        {"a downloaded file, one worker", "1", "Contents/MacOS/Hub", true},
        {"a copied file, one worker", "1", "Contents/Resources/a b.txt", false},
        {"a downloaded file on a pool", "4", "Contents/MacOS/Hub", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v1);
        set_workers(c.workers);
        const Snapshot before = snapshot(parent);
        std::mutex mutex;
        const auto plant = [&] {
            const std::lock_guard lock(mutex);
            const std::vector<fs::path> dirs = staging_dirs(parent);
            if (dirs.size() == 1) write_text(dirs[0] / c.path, "the other entry's file");
        };
        FakeDownloads served({v2});
        served.before_serving = [&](const std::string& url) {
            if (c.while_downloading && url == v2.url(c.path)) plant();
        };
        std::atomic<int> polls{0};
        const CancelFn poll = [&] {
            // The copied file is the third in the manifest.
            if (!c.while_downloading && ++polls == 3) plant();
            return false;
        };
        try {
            apply(v2.manifest(), app, served.fetcher(), {.should_cancel = poll});
            ADD_FAILURE() << "applied";
        } catch (const UpdateError& e) {
            const std::string what = e.what();
            EXPECT_TRUE(
                what.starts_with(kDiskError + std::string("errno ") + std::to_string(EEXIST) + ";"))
                << what;
            EXPECT_TRUE(what.ends_with("/" + c.path + ")")) << what;
        }
        EXPECT_EQ(snapshot(parent), before);
    }
}

// Under a cap on processes the system refuses some worker threads, or every one: the update goes
// on with those that started, or on the calling thread, and installs the release.
TEST_F(ApplyTest, WorkerThreadsThatTheSystemRefusesDoNotFailTheUpdate) {
    if (!test_support::THREAD_CAP_IS_EXACT) GTEST_SKIP() << "no exact cap on threads here";
    struct Case {
        const char* name;
        rlim_t more_threads;
    };
    const Case cases[] = {
        {"room for two of the eight threads", 2},
        {"room for none: the calling thread does the work", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset(v1);
        set_workers(std::nullopt);
        test_support::give_to_limited_user(tmp.path());
        FakeDownloads served({v2});
        const test_support::ChildResult child =
            test_support::run_with_room_for_threads(c.more_threads, [&] {
                try {
                    apply(v2.manifest(), app, served.fetcher());
                    return std::string("applied");
                } catch (const UpdateError& e) {
                    return std::string(e.what());
                }
            });
        ASSERT_TRUE(child.finished) << child.output;
        EXPECT_EQ(child.output, "applied");
        EXPECT_EQ(snapshot(app), v2.tree());
        EXPECT_EQ(snapshot(previous), v1.tree());
        EXPECT_TRUE(staging_dirs(parent).empty());
    }
}

// Once a task has seen the cancel, a task that starts afterwards neither asks again nor
// downloads, even before the collector has cancelled the queue. Two workers: the first task to
// poll is told to go on and is held in its download well past the cancel, which the second poll
// answers; what that second thread starts next must stop at once.
TEST_F(ApplyTest, OnAPoolNoTaskStartedAfterACancelAsksAgainOrDownloads) {
    Release many{"2.0", {}};
    for (int i = 0; i < 40; ++i) many.files.emplace_back("f" + std::to_string(i), "content");
    reset(std::nullopt);
    set_workers("2");
    std::mutex mutex;
    std::condition_variable changed;
    int polls = 0;
    bool cancelled = false;
    std::vector<std::string> after_cancel;  // guarded by mutex
    // Threads whose task was told to go on and has not downloaded yet; guarded by mutex.
    std::set<std::thread::id> told_to_go_on;
    FakeDownloads served({many});
    served.before_serving = [&](const std::string& url) {
        std::unique_lock lock(mutex);
        const bool asked_first = told_to_go_on.erase(std::this_thread::get_id()) == 1;
        if (cancelled) {
            if (!asked_first) after_cancel.push_back("download " + url);
            return;
        }
        // The task that was told to go on; released well after the cancel, when the queue is
        // certainly cancelled, or else when the task it would start sees the cancel anyway.
        changed.wait_for(lock, 10s, [&] { return cancelled; });
        lock.unlock();
        std::this_thread::sleep_for(200ms);
    };
    const CancelFn poll = [&] {
        const std::lock_guard lock(mutex);
        if (cancelled) {
            after_cancel.push_back("poll");
            return true;
        }
        if (++polls == 1) {
            told_to_go_on.insert(std::this_thread::get_id());
            return false;
        }
        cancelled = true;
        changed.notify_all();
        return true;
    };
    EXPECT_THROW(apply(many.manifest(), app, served.fetcher(), {.should_cancel = poll}),
                 UpdateCancelled);
    const std::lock_guard lock(mutex);
    EXPECT_TRUE(cancelled);
    EXPECT_TRUE(after_cancel.empty()) << ::testing::PrintToString(after_cancel);
    EXPECT_TRUE(snapshot(parent).empty());
}

}  // namespace
}  // namespace updater::update
