#include "updater/update/staging.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/temp_tree.h"
#include "updater/common/files.h"
#include "updater/update/swap.h"

namespace updater::update::detail {
namespace {

using test_support::Snapshot;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Dates `path` (a link itself, not its target) at `when`, to the nanosecond.
void date(const fs::path& path, Clock::time_point when) {
    const auto since = when.time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    const struct timespec t = {
        static_cast<time_t>(seconds.count()),
        static_cast<long>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
    const struct timespec times[2] = {t, t};
    if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
        throw std::system_error(errno, std::system_category(), path.string());
    }
}

class SweepTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path parent = tmp / "parent";
    // A whole second, so that every file system can hold the dates exactly.
    const Clock::time_point now = Clock::time_point(std::chrono::seconds(1'700'000'000));

    void SetUp() override { fs::create_directories(parent); }
};

TEST_F(SweepTest, RemovesOnlyStagingDirectoriesAtLeastSixHoursOld) {
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& parent)> make;  // returns what to date
        std::chrono::milliseconds age;
        bool removed;
    };
    const auto tree = [](const char* name) {
        return [name](const fs::path& parent) {
            write_text(parent / name / "Contents/file", "staged");
            return parent / name;
        };
    };
    const Case cases[] = {
        {"exactly six hours old", tree(".ostrel-update-exactly6"), STAGING_TTL_SECONDS, true},
        {"a day old", tree(".ostrel-update-aday_old"), 24h, true},
        // Only the exact form that staging makes is swept: anything else is someone else's.
        {"the bare prefix", tree(".ostrel-update-"), 24h, false},
        {"seven characters", tree(".ostrel-update-abcdefg"), 24h, false},
        {"nine characters", tree(".ostrel-update-abcdefghi"), 24h, false},
        {"a capital letter", tree(".ostrel-update-Abcdefgh"), 24h, false},
        {"a character staging never draws", tree(".ostrel-update-abcd-fgh"), 24h, false},
        {"a millisecond short of six hours", tree(".ostrel-update-justyoun"),
         STAGING_TTL_SECONDS - 1ms, false},
        {"dated in the future", tree(".ostrel-update-tomorrow"), -24h, false},
        {"another name", tree(".ostrel-updat-aaaaaaaa"), 24h, false},
        {"the application directory", tree("hub"), 24h, false},
        {"a plain file of that name, such as an archive",
         [](const fs::path& parent) {
             write_text(parent / ".ostrel-update-abcdefgh.zip", "zip");
             return parent / ".ostrel-update-abcdefgh.zip";
         },
         24h, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::create_directories(parent);
        const fs::path made = c.make(parent);
        date(made, now - c.age);
        const Snapshot before = snapshot(parent);
        sweep_abandoned_staging(parent, parent / "hub", now);
        if (c.removed) {
            EXPECT_TRUE(snapshot(parent).empty());
        } else {
            EXPECT_EQ(snapshot(parent), before);
        }
    }
}

// A link counts as the directory it names when judging type and age, but the removal never
// follows it: neither the link nor what it names goes, and nor does anything a link inside an
// old tree points to.
TEST_F(SweepTest, NeverFollowsALink) {
    write_text(tmp / "outside/keep", "keep");
    date(tmp / "outside", now - 24h);
    fs::create_directory_symlink(tmp / "outside", parent / ".ostrel-update-linkdirx");
    write_text(parent / ".ostrel-update-oldtree_/Contents/file", "old");
    fs::create_directory_symlink(tmp / "outside", parent / ".ostrel-update-oldtree_/out");
    date(parent / ".ostrel-update-oldtree_", now - 24h);
    const Snapshot outside = snapshot(tmp / "outside");

    sweep_abandoned_staging(parent, parent / "hub", now);

    EXPECT_EQ(snapshot(tmp / "outside"), outside);
    EXPECT_TRUE(fs::is_symlink(parent / ".ostrel-update-linkdirx"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(parent / ".ostrel-update-oldtree_")));
}

// An application directory that happens to be named like staging is the live install: neither
// it, nor its kept bundle, nor one reached through a link at the name the caller uses goes,
// while genuine staging beside it is still swept.
TEST_F(SweepTest, TheApplicationDirectoryIsNeverSweptWhateverItsName) {
    struct Case {
        const char* name;
        const char* app;   // the name the caller passes
        const char* real;  // where the install is
    };
    const Case cases[] = {
        {"named like staging", ".ostrel-update-abcdefgh", ".ostrel-update-abcdefgh"},
        {"reached through a link to a directory named like staging", "hub",
         ".ostrel-update-abcdefgh"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::create_directories(parent);
        const fs::path real = parent / c.real;
        write_text(real / "Contents/file", "live");
        write_text(parent / (std::string(c.real) + ".previous") / "Contents/file", "kept");
        if (std::string(c.app) != c.real) fs::create_directory_symlink(real, parent / c.app);
        write_text(parent / ".ostrel-update-zzzzzzzz/Contents/file", "abandoned");
        for (const auto& entry : fs::directory_iterator(parent)) date(entry.path(), now - 24h);
        Snapshot expected = snapshot(parent);
        for (auto it = expected.begin(); it != expected.end();) {
            it = it->first.starts_with(".ostrel-update-zzzzzzzz") ? expected.erase(it) : ++it;
        }

        sweep_abandoned_staging(parent, parent / c.app, now);

        EXPECT_EQ(snapshot(parent), expected);
    }
}

// A clock stepped forward makes an update's staging look abandoned to another update's sweep.
// Should the first update swap that staging in while the sweep is emptying it, the sweep must
// not follow the tree into the install: either the swap fails with the install as it was, or
// the install is whole.
TEST_F(SweepTest, AStagingTreeSweptWhileItIsSwappedInNeverEmptiesTheInstall) {
    const fs::path app = parent / "hub";
    write_text(app / "Contents/file", "installed");
    const Snapshot installed = snapshot(app);
    const fs::path staging = parent / ".ostrel-update-inflight";
    // Enough files that the sweep is still removing them when the swap runs.
    constexpr int kFiles = 20000;
    const fs::path folder = staging / "Contents";
    for (int i = 0; i < kFiles; ++i) write_text(folder / std::to_string(i), "new");
    struct stat filled {};
    ASSERT_EQ(::stat(folder.c_str(), &filled), 0);
    // The folder's time changes with its first entry removed; once taken away, it is gone.
    const auto sweep_under_way = [&] {
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0) return true;
        const struct timespec& was = common::modified_time(filled);
        const struct timespec& is = common::modified_time(st);
        return is.tv_sec != was.tv_sec || is.tv_nsec != was.tv_nsec;
    };

    const test_support::Deadline bound("the sweep of a large staging tree ending");
    std::thread sweep([&] { sweep_abandoned_staging(parent, app, Clock::now() + 7h); });
    const auto give_up = std::chrono::steady_clock::now() + 5s;
    while (!sweep_under_way() && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::yield();
    }
    const bool started = sweep_under_way();
    bool swapped = true;
    try {
        atomic_swap(staging, app);
    } catch (const std::system_error&) {
        swapped = false;
    }
    sweep.join();

    ASSERT_TRUE(started) << "the sweep never began to remove the staging tree";
    if (swapped) {
        int files = 0;
        if (fs::is_directory(app / "Contents")) {
            for (const auto& entry : fs::directory_iterator(app / "Contents")) {
                files += entry.is_regular_file() ? 1 : 0;
            }
        }
        EXPECT_EQ(files, kFiles) << "the sweep went on removing the installed bundle";
    } else {
        EXPECT_EQ(snapshot(app), installed);
    }
}

TEST_F(SweepTest, AParentThatCannotBeListedEndsTheSweepQuietly) {
    write_text(tmp / "not-a-directory", "x");
    EXPECT_NO_THROW(
        sweep_abandoned_staging(tmp / "not-a-directory", tmp / "not-a-directory/hub", now));
    EXPECT_NO_THROW(sweep_abandoned_staging(tmp / "missing", tmp / "missing/hub", now));
    EXPECT_EQ(test_support::read_text(tmp / "not-a-directory"), "x");
}

TEST(StagingDirTest, IsAFreshOwnerOnlyDirectoryUnderARandomName) {
    TempDir tmp;
    std::set<std::string> names;
    for (int i = 0; i < 20; ++i) {
        const fs::path made = make_staging_dir(tmp.path());
        EXPECT_EQ(made.parent_path(), tmp.path());
        EXPECT_TRUE(std::regex_match(made.filename().string(),
                                     std::regex(R"(\.ostrel-update-[a-z0-9_]{8})")));
        struct stat st {};
        ASSERT_EQ(::lstat(made.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        names.insert(made.filename().string());
    }
    EXPECT_EQ(names.size(), 20u);
}

// A name that exists, whatever stands there, is never taken over: another name is tried and
// what stood there is untouched. When every name clashes the error says so.
TEST(StagingDirTest, ANameThatExistsIsNeverReused) {
    TempDir tmp;
    write_text(tmp / ".ostrel-update-taken__f", "a file");
    fs::create_directory(tmp / ".ostrel-update-taken__d");
    write_text(tmp / "elsewhere/x", "x");
    fs::create_directory_symlink(tmp / "elsewhere", tmp / ".ostrel-update-taken__l");
    std::vector<std::string> names = {"taken__f", "taken__d", "taken__l", "freshone"};
    std::size_t next = 0;
    const Snapshot before = snapshot(tmp.path());

    const fs::path made = make_staging_dir(tmp.path(), [&] { return names.at(next++); });

    EXPECT_EQ(made, tmp / ".ostrel-update-freshone");
    Snapshot after = snapshot(tmp.path());
    EXPECT_EQ(after.erase(".ostrel-update-freshone"), 1u);
    EXPECT_EQ(after, before);

    try {
        make_staging_dir(tmp.path(), [] { return std::string("taken__d"); });
        FAIL() << "made a directory";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::file_exists);
    }
}

}  // namespace
}  // namespace updater::update::detail
