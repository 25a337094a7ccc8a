#include "updater/update/swap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/temp_tree.h"
#include "updater/common/files.h"

namespace updater::update {
namespace {

using detail::atomic_swap;
using test_support::read_text;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

// The parent directory of an install with its siblings, as the swap sees it.
class SwapTest : public ::testing::Test {
public:
    TempDir tmp;
    fs::path parent = tmp / "parent";
    fs::path app = parent / "hub";
    fs::path bak = parent / "hub.bak";
    fs::path previous = parent / "hub.previous";
    fs::path staging = parent / ".ostrel-update-abcdefgh";

    void SetUp() override { fs::create_directories(parent); }

    static void bundle(const fs::path& dir, const std::string& version) {
        write_text(dir / "Contents/version.txt", version);
        write_text(dir / "Contents/MacOS/Hub", "binary " + version);
    }
    static std::string version_in(const fs::path& dir) {
        return read_text(dir / "Contents/version.txt");
    }
    // The version of the bundle at `dir`, or nullopt when no bundle is there.
    static std::optional<std::string> held(const fs::path& dir) {
        if (!fs::is_regular_file(dir / "Contents/version.txt")) return std::nullopt;
        return version_in(dir);
    }
    bool present(const fs::path& p) const { return fs::exists(fs::symlink_status(p)); }

    // A rename that fails with a file-system error for one (from, to) pair.
    static detail::RenameFn failing_on(fs::path from, fs::path to) {
        return [from, to](const fs::path& a, const fs::path& b) {
            if (a == from && b == to) {
                throw fs::filesystem_error("rename", a, b,
                                           std::make_error_code(std::errc::io_error));
            }
            fs::rename(a, b);
        };
    }
};

TEST_F(SwapTest, FirstInstallRemovesAStalePreviousBundle) {
    bundle(staging, "1.0");
    bundle(previous, "0.1");
    atomic_swap(staging, app);
    EXPECT_EQ(version_in(app), "1.0");
    EXPECT_FALSE(present(staging));
    EXPECT_FALSE(present(bak));
    EXPECT_FALSE(present(previous));
}

TEST_F(SwapTest, TwoUpdatesInARowKeepTheFirstUpdateAsPrevious) {
    bundle(app, "1.0");
    bundle(previous, "0.9");
    bundle(staging, "2.0");
    atomic_swap(staging, app);
    EXPECT_EQ(version_in(app), "2.0");
    EXPECT_EQ(version_in(previous), "1.0");

    bundle(staging, "3.0");
    atomic_swap(staging, app);
    EXPECT_EQ(version_in(app), "3.0");
    EXPECT_EQ(version_in(previous), "2.0");
    EXPECT_FALSE(present(bak));
    EXPECT_FALSE(present(staging));
}

TEST_F(SwapTest, ABackupLeftByAnInterruptedSwapIsRemovedNeverRestored) {
    bundle(bak, "0.5");
    bundle(staging, "2.0");
    atomic_swap(staging, app);
    EXPECT_EQ(version_in(app), "2.0");
    EXPECT_FALSE(present(bak));
    EXPECT_FALSE(present(previous));
}

// A stale tree beside the install may hold links out of it; removing it must not reach them.
TEST_F(SwapTest, RemovingStaleSiblingsNeverFollowsTheirLinks) {
    write_text(tmp / "outside/keep.txt", "outside");
    bundle(bak, "0.5");
    bundle(previous, "0.9");
    fs::create_directory_symlink(tmp / "outside", bak / "Contents/out");
    fs::create_directory_symlink(tmp / "outside", previous / "out");
    bundle(app, "1.0");
    bundle(staging, "2.0");
    const Snapshot outside = snapshot(tmp / "outside");
    atomic_swap(staging, app);
    EXPECT_EQ(snapshot(tmp / "outside"), outside);
    EXPECT_EQ(version_in(previous), "1.0");
}

// A link at the backup name, which the quiet removal leaves, was never the live install: it
// must become neither the install nor its rollback copy, and what it leads to stays as it was.
TEST_F(SwapTest, WhatStaysAtTheBackupNameIsNeverInstalledOrKept) {
    struct Case {
        const char* name;
        bool staging_present;
    };
    const Case cases[] = {
        {"first install whose decisive rename fails", false},
        {"first install that succeeds", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "elsewhere");
        fs::remove_all(parent);
        fs::create_directories(parent);
        bundle(tmp / "elsewhere", "0.1");
        fs::create_directory_symlink(tmp / "elsewhere", bak);
        if (c.staging_present) bundle(staging, "2.0");
        const Snapshot elsewhere = snapshot(tmp / "elsewhere");
        const Snapshot before = snapshot(parent);

        if (c.staging_present) {
            atomic_swap(staging, app);
            EXPECT_EQ(version_in(app), "2.0");
            EXPECT_FALSE(fs::is_symlink(app));
            EXPECT_FALSE(present(previous));
            EXPECT_FALSE(present(staging));
        } else {
            EXPECT_THROW(atomic_swap(staging, app), fs::filesystem_error);
            EXPECT_EQ(snapshot(parent), before);
        }
        EXPECT_EQ(snapshot(tmp / "elsewhere"), elsewhere);
    }
}

// With no live directory to move aside (a first install, or after a kill between the two
// renames) step 2 does not clear the backup name, so whatever the quiet removal left there must
// still go by the end of the swap: otherwise every later swap fails at its first rename. Each
// row runs three swaps in a row and states what the previous bundle holds after each.
TEST_F(SwapTest, WhatStandsAtTheBackupNameNeverBlocksTheNextSwaps) {
    // Stands in for a tree this process may not delete (another owner's files inside it):
    // the removal leaves every tree marked "undeletable" wherever it stands.
    const detail::RemoveFn removal = [](const fs::path& tree) {
        if (fs::is_directory(fs::symlink_status(tree)) &&
            fs::exists(fs::symlink_status(tree / "undeletable"))) {
            return;
        }
        common::remove_tree_quietly(tree);
    };
    using Previous = std::optional<std::string>;
    struct Case {
        const char* name;
        std::function<void(SwapTest&)> arrange;
        Previous previous_after[3];
    };
    const Case cases[] = {
        {"an old bundle that cannot be deleted, left by a kill between the renames",
         [](SwapTest& t) {
             bundle(t.bak, "leftover");
             write_text(t.bak / "undeletable", "");
         },
         // Kept as the previous bundle; from then on it cannot be replaced, which costs only
         // the rollback copy.
         {"leftover", "leftover", "leftover"}},
        {"a link to a directory outside",
         [](SwapTest& t) { fs::create_directory_symlink(t.tmp / "outside", t.bak); },
         {std::nullopt, "1", "2"}},
        {"a dangling link",
         [](SwapTest& t) { fs::create_symlink(t.tmp / "nowhere", t.bak); },
         {std::nullopt, "1", "2"}},
        {"a plain file",
         [](SwapTest& t) { write_text(t.bak, "in the way"); },
         {std::nullopt, "1", "2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::remove_all(tmp / "outside");
        fs::create_directories(parent);
        bundle(tmp / "outside", "outside");
        c.arrange(*this);
        const Snapshot outside = snapshot(tmp / "outside");

        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("swap " + std::to_string(i + 1));
            const std::string version = std::to_string(i + 1);
            bundle(staging, version);
            EXPECT_NO_THROW(atomic_swap(staging, app, detail::rename_path, removal));
            EXPECT_EQ(held(app), version);
            EXPECT_FALSE(present(bak));
            EXPECT_FALSE(present(staging));
            EXPECT_FALSE(fs::is_symlink(previous)) << "a link could be restored by a rollback";
            EXPECT_EQ(held(previous), c.previous_after[i]);
            if (!c.previous_after[i]) {
                EXPECT_FALSE(present(previous));
            }
        }
        EXPECT_EQ(snapshot(tmp / "outside"), outside);
    }
}

// Each row makes one step fail and states what the parent directory holds afterwards.
TEST_F(SwapTest, FailuresLeaveTheInstallAsItWas) {
    struct Case {
        const char* name;
        std::function<void(SwapTest&)> arrange;
        std::function<detail::RenameFn(SwapTest&)> rename;
    };
    const Case cases[] = {
        {"a plain file named like the backup blocks step 2",
         [](SwapTest& t) { write_text(t.bak, "in the way"); },
         [](SwapTest&) { return detail::RenameFn(detail::rename_path); }},
        {"a link named like the backup blocks step 2",
         [](SwapTest& t) {
             write_text(t.tmp / "elsewhere/x", "x");
             fs::create_directory_symlink(t.tmp / "elsewhere", t.bak);
         },
         [](SwapTest&) { return detail::RenameFn(detail::rename_path); }},
        {"moving the live bundle aside fails", [](SwapTest&) {},
         [](SwapTest& t) { return failing_on(t.app, t.bak); }},
        {"missing staging directory: old bundle moved back",
         [](SwapTest& t) { fs::remove_all(t.staging); },
         [](SwapTest&) { return detail::RenameFn(detail::rename_path); }},
        {"decisive rename fails: old bundle moved back", [](SwapTest&) {},
         [](SwapTest& t) { return failing_on(t.staging, t.app); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        bundle(app, "1.0");
        bundle(previous, "0.9");
        bundle(staging, "2.0");
        c.arrange(*this);
        Snapshot before = snapshot(parent);
        EXPECT_THROW(atomic_swap(staging, app, c.rename(*this)), fs::filesystem_error);
        EXPECT_EQ(snapshot(parent), before);
    }
}

TEST_F(SwapTest, AFailedMoveBackRaisesItsOwnErrorAndLeavesTheOldBundleAsBackup) {
    bundle(app, "1.0");
    bundle(staging, "2.0");
    const detail::RenameFn rename = [this](const fs::path& a, const fs::path& b) {
        if (a == staging)
            throw fs::filesystem_error("decisive", a, b, std::make_error_code(std::errc::io_error));
        if (a == bak)
            throw fs::filesystem_error("move back", a, b,
                                       std::make_error_code(std::errc::no_space_on_device));
        fs::rename(a, b);
    };
    try {
        atomic_swap(staging, app, rename);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    }
    EXPECT_FALSE(present(app));
    EXPECT_EQ(version_in(bak), "1.0");
    EXPECT_EQ(version_in(staging), "2.0");
}

// An error that is not the file system's (here standing in for the process ending between
// the two renames) skips the move back; the next swap then cleans up after it.
TEST_F(SwapTest, AnInterruptionBetweenTheRenamesIsRecoveredByTheNextSwap) {
    bundle(app, "1.0");
    bundle(previous, "0.9");
    bundle(staging, "2.0");
    const detail::RenameFn interrupted = [this](const fs::path& a, const fs::path& b) {
        if (a == staging) throw std::runtime_error("interrupted");
        fs::rename(a, b);
    };
    EXPECT_THROW(atomic_swap(staging, app, interrupted), std::runtime_error);
    EXPECT_FALSE(present(app));
    EXPECT_EQ(version_in(bak), "1.0");
    EXPECT_EQ(version_in(previous), "0.9");

    const fs::path second = parent / ".ostrel-update-second";
    bundle(second, "2.0");
    atomic_swap(second, app);
    EXPECT_EQ(version_in(app), "2.0");
    EXPECT_FALSE(present(bak));
    EXPECT_FALSE(present(previous));
    EXPECT_EQ(version_in(staging), "2.0") << "the abandoned staging tree is left for the sweep";
}

TEST_F(SwapTest, APreviousBundleThatCannotBeReplacedCostsOnlyTheRollbackCopy) {
    struct Case {
        const char* name;
        std::function<void(SwapTest&)> arrange;
        std::function<detail::RenameFn(SwapTest&)> rename;
        bool previous_left_as_file;
    };
    const Case cases[] = {
        {"a plain file at the previous name stays in the way",
         [](SwapTest& t) { write_text(t.previous, "in the way"); },
         [](SwapTest&) { return detail::RenameFn(detail::rename_path); }, true},
        {"renaming the backup to previous fails", [](SwapTest& t) { bundle(t.previous, "0.9"); },
         [](SwapTest& t) { return failing_on(t.bak, t.previous); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        bundle(app, "1.0");
        bundle(staging, "2.0");
        c.arrange(*this);
        EXPECT_NO_THROW(atomic_swap(staging, app, c.rename(*this)));
        EXPECT_EQ(version_in(app), "2.0");
        EXPECT_FALSE(present(bak));
        EXPECT_FALSE(present(staging));
        if (c.previous_left_as_file) {
            EXPECT_EQ(read_text(previous), "in the way");
        } else {
            EXPECT_FALSE(present(previous));
        }
    }
}

// "." and ".." name a directory whose own name is elsewhere on the path; a sibling formed by
// appending to them would land inside the install ("hub/..bak"), where the quiet removal of a
// stale backup deletes a tree of the live bundle. Every bundle here holds trees under exactly
// the names such siblings would take, so any of them touched shows in the snapshots.
TEST_F(SwapTest, ADirectorySpelledWithATrailingDotOrDotDotKeepsItsSiblingsBesideIt) {
    const auto bundle_with_decoys = [](const fs::path& dir, const std::string& version) {
        bundle(dir, version);
        for (const char* decoy :
             {"..bak", "..previous", "Contents/...bak", "Contents/...previous"}) {
            write_text(dir / decoy / "keep.txt", "part of " + version);
        }
    };
    const std::pair<const char*, fs::path> cases[] = {
        {"trailing dot", "parent/hub/."},
        {"trailing dot and slash", "parent/hub/./"},
        {"doubled slash before the dot", "parent/hub//."},
        {"two trailing dots", "parent/hub/./."},
        {"trailing dot-dot", "parent/hub/Contents/.."},
        {"trailing dot through a link to the directory", "current/."},
    };
    for (const auto& [name, spelling] : cases) {
        SCOPED_TRACE(name);
        fs::remove_all(parent);
        fs::remove(tmp / "current");
        fs::create_directories(parent);
        fs::create_directory_symlink(app, tmp / "current");
        bundle_with_decoys(app, "0");
        const fs::path app_dir = tmp / spelling;

        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE("swap " + std::to_string(i + 1));
            const Snapshot live = snapshot(app);
            bundle_with_decoys(staging, std::to_string(i + 1));
            const Snapshot staged = snapshot(staging);
            EXPECT_NO_THROW(atomic_swap(staging, app_dir));
            EXPECT_EQ(snapshot(app), staged);
            EXPECT_EQ(snapshot(previous), live);
            EXPECT_FALSE(present(bak));
            EXPECT_FALSE(present(staging));
            EXPECT_TRUE(fs::is_symlink(tmp / "current"));
        }
    }
}

TEST(SiblingTest, AppendsTheSuffixToTheDirectoryName) {
    EXPECT_EQ(detail::sibling("/a/hub", ".bak"), fs::path("/a/hub.bak"));
    EXPECT_EQ(detail::sibling("/a/hub/", ".previous"), fs::path("/a/hub.previous"));
    EXPECT_EQ(detail::sibling("hub", ".bak"), fs::path("hub.bak"));
    // Not there yet (a first install): "." and ".." are resolved as written.
    EXPECT_EQ(detail::sibling("/nonexistent-ostrel-dir/hub/.", ".bak"),
              fs::path("/nonexistent-ostrel-dir/hub.bak"));
    EXPECT_EQ(detail::sibling("/nonexistent-ostrel-dir/hub/x/..", ".bak"),
              fs::path("/nonexistent-ostrel-dir/hub.bak"));
}

}  // namespace
}  // namespace updater::update
