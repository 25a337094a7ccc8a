#include "updater/update/swap.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "updater/common/files.h"
#include "updater/update/staging.h"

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
            // The link is unlinked before anything moves, never followed.
            EXPECT_THROW(atomic_swap(staging, app), fs::filesystem_error);
            Snapshot expected = before;
            expected.erase("hub.bak");
            EXPECT_EQ(snapshot(parent), expected);
        }
        EXPECT_EQ(snapshot(tmp / "elsewhere"), elsewhere);
    }
}

// Whatever the quiet removal leaves at the backup name must not fail the swap's first rename,
// nor stay to fail the next swap: a tree it could not empty (an old bundle left by a kill
// between the renames) goes under a staging name for a later sweep, a link or a file is
// unlinked. Each row runs three swaps in a row, with and without a live bundle, and states what
// the previous bundle holds after each: only ever a bundle that this swap replaced.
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
    struct Case {
        const char* name;
        std::function<void(SwapTest&)> arrange;
        bool moved_to_staging;
    };
    const Case cases[] = {
        {"an old bundle that cannot be deleted",
         [](SwapTest& t) {
             bundle(t.bak, "leftover");
             write_text(t.bak / "undeletable", "");
         },
         true},
        {"a link to a directory outside",
         [](SwapTest& t) { fs::create_directory_symlink(t.tmp / "outside", t.bak); }, false},
        {"a dangling link", [](SwapTest& t) { fs::create_symlink(t.tmp / "nowhere", t.bak); },
         false},
        {"a plain file", [](SwapTest& t) { write_text(t.bak, "in the way"); }, false},
    };
    for (const Case& c : cases) {
        for (const bool installed : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (installed ? ", a bundle installed" : ""));
            fs::remove_all(parent);
            fs::remove_all(tmp / "outside");
            fs::create_directories(parent);
            bundle(tmp / "outside", "outside");
            if (installed) bundle(app, "0");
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
                std::optional<std::string> replaced = std::to_string(i);
                if (i == 0 && !installed) replaced = std::nullopt;
                EXPECT_EQ(held(previous), replaced);
                if (!replaced) {
                    EXPECT_FALSE(present(previous));
                }
            }
            std::vector<fs::path> swept_later;
            for (const auto& entry : fs::directory_iterator(parent)) {
                if (detail::is_staging_name(entry.path().filename().string())) {
                    swept_later.push_back(entry.path());
                }
            }
            if (c.moved_to_staging) {
                EXPECT_EQ(swept_later.size(), 1u);
                for (const fs::path& dir : swept_later) EXPECT_EQ(held(dir), "leftover");
            } else {
                EXPECT_TRUE(swept_later.empty());
            }
            EXPECT_EQ(snapshot(tmp / "outside"), outside);
        }
    }
}

// Whatever stands at the application directory's name is moved aside as it is, never
// followed, so the new bundle goes in: a dangling link (a volume that is gone) failed every
// swap with "Not a directory". A link or a file is never kept as the previous bundle, and the
// next swap keeps the bundle this one installed.
TEST_F(SwapTest, WhateverStandsAtTheApplicationDirectoryIsMovedAsideAsItIs) {
    struct Case {
        const char* name;
        std::function<void(SwapTest&)> arrange;
    };
    const Case cases[] = {
        {"a dangling link", [](SwapTest& t) { fs::create_symlink(t.tmp / "gone", t.app); }},
        {"a link to itself", [](SwapTest& t) { fs::create_symlink(t.app, t.app); }},
        {"a link to a bundle elsewhere",
         [](SwapTest& t) { fs::create_directory_symlink(t.tmp / "outside", t.app); }},
        {"a plain file", [](SwapTest& t) { write_text(t.app, "in the way"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::remove_all(tmp / "outside");
        fs::create_directories(parent);
        bundle(tmp / "outside", "outside");
        c.arrange(*this);
        const Snapshot outside = snapshot(tmp / "outside");

        bundle(staging, "1");
        EXPECT_NO_THROW(atomic_swap(staging, app));
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(app)));
        EXPECT_EQ(held(app), "1");
        EXPECT_FALSE(present(previous));
        EXPECT_FALSE(present(bak));

        bundle(staging, "2");
        EXPECT_NO_THROW(atomic_swap(staging, app));
        EXPECT_EQ(held(app), "2");
        EXPECT_EQ(held(previous), "1");
        EXPECT_FALSE(present(staging));
        EXPECT_EQ(snapshot(tmp / "outside"), outside);
    }
}

// The quiet removal leaves a link or a file at the previous name; the old bundle must still be
// kept there, as a real directory, and what a link points to is never touched.
TEST_F(SwapTest, WhatStandsAtThePreviousNameNeverCostsTheRollbackCopy) {
    struct Case {
        const char* name;
        std::function<void(SwapTest&)> arrange;
    };
    const Case cases[] = {
        {"a link to a directory",
         [](SwapTest& t) { fs::create_directory_symlink(t.tmp / "outside", t.previous); }},
        {"a dangling link", [](SwapTest& t) { fs::create_symlink(t.tmp / "gone", t.previous); }},
        {"a plain file", [](SwapTest& t) { write_text(t.previous, "in the way"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::remove_all(tmp / "outside");
        fs::create_directories(parent);
        bundle(tmp / "outside", "outside");
        bundle(app, "0");
        c.arrange(*this);
        const Snapshot outside = snapshot(tmp / "outside");

        for (int i = 1; i <= 3; ++i) {
            SCOPED_TRACE("swap " + std::to_string(i));
            bundle(staging, std::to_string(i));
            EXPECT_NO_THROW(atomic_swap(staging, app));
            EXPECT_EQ(held(app), std::to_string(i));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(previous)));
            EXPECT_EQ(held(previous), std::to_string(i - 1));
            EXPECT_FALSE(present(bak));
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
        detail::RemoveFn remove_quietly = common::remove_tree_quietly;
    };
    const Case cases[] = {
        {"a tree at the backup name that can be neither removed nor moved aside blocks step 2",
         [](SwapTest& t) { bundle(t.bak, "leftover"); },
         [](SwapTest& t) {
             return detail::RenameFn([&t](const fs::path& a, const fs::path& b) {
                 if (a == t.bak)
                     throw fs::filesystem_error("rename", a, b,
                                                std::make_error_code(std::errc::io_error));
                 fs::rename(a, b);
             });
         },
         [](const fs::path&) {}},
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
        EXPECT_THROW(atomic_swap(staging, app, c.rename(*this), c.remove_quietly),
                     fs::filesystem_error);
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

TEST_F(SwapTest, APreviousBundleThatCannotBeRemovedNeverCostsTheNextRollbackCopy) {
    struct Case {
        const char* name;
        std::function<detail::RenameFn(SwapTest&)> rename;
        detail::RemoveFn remove_quietly;
        // What the previous name holds afterwards: the bundle this swap replaced, or nothing.
        std::optional<std::string> previous_after;
    };
    const detail::RemoveFn removes = common::remove_tree_quietly;
    const detail::RemoveFn keeps_previous = [this](const fs::path& tree) {
        if (tree != previous) common::remove_tree_quietly(tree);
    };
    const Case cases[] = {
        // Moved under a staging name for a later sweep: left in the way, it cost every later
        // swap its rollback copy.
        {"a kept bundle that cannot be removed",
         [](SwapTest&) { return detail::RenameFn(detail::rename_path); }, keeps_previous, "1.0"},
        {"renaming the backup to previous fails",
         [](SwapTest& t) { return failing_on(t.bak, t.previous); }, removes, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        bundle(app, "1.0");
        bundle(previous, "0.9");
        bundle(staging, "2.0");
        EXPECT_NO_THROW(atomic_swap(staging, app, c.rename(*this), c.remove_quietly));
        EXPECT_EQ(version_in(app), "2.0");
        EXPECT_FALSE(present(bak));
        EXPECT_FALSE(present(staging));
        EXPECT_EQ(held(previous), c.previous_after);
        if (!c.previous_after) {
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
