/*
 * Checks how files are placed into an update's staging directory through a `StagingTree`: the tree
 * is opened on the directory, `prepare` takes a relative path and gives a slot, and the slot's
 * `create` gives the descriptor that content is written to. The tests run this path from several
 * threads, after the directory has been changed under an open tree, and on a link standing at the
 * staging name. They judge the outcome by what is on disk and by the error code thrown. One test
 * instead scans the process's open descriptors while a slot and its file are still held.
 */
#include "updater/update/staging_tree.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.h"

namespace updater::update::detail {
namespace {

using test_support::read_text;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

// Errors from `prepare` and `create` pass through to the caller, which is how the refusal cases
// see them. The `ASSERT_EQ` on a short write only leaves this helper, not the test that called it.
void place(const StagingTree& tree, const std::string& rel, const std::string& content) {
    const StagedSlot slot = tree.prepare(rel);
    common::UniqueFd out = slot.create(0644);
    ASSERT_EQ(::write(out.get(), content.data(), content.size()),
              static_cast<ssize_t>(content.size()));
}

TEST(StagingTreeTest, PlacesFilesInFoldersMadeOnTheWayAlsoFromSeveralThreads) {
    TempDir tmp;
    const fs::path staging = tmp / "staging";
    fs::create_directory(staging);
    const StagingTree tree(staging);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([&tree, i] {
            // All eight threads need the same three folders, so one that finds a folder already
            // made by another must carry on. An exception here would leave the thread's function
            // and end the whole test program.
            place(tree, "Contents//./Resources/deep/f" + std::to_string(i), std::to_string(i));
        });
    }
    for (std::thread& t : threads) t.join();
    // The doubled slash and the `.` used above must lead to the same folder as this plain
    // spelling.
    EXPECT_EQ(tree.prepare("Contents/Resources/x").path(), staging / "Contents/Resources/x");
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(read_text(staging / ("Contents/Resources/deep/f" + std::to_string(i))),
                  std::to_string(i));
    }
}

// Nothing is ever made but beneath the directory the tree was opened on: removed, it is not made
// again, and a link on the way (or at the top) is never entered.
TEST(StagingTreeTest, WritesNothingOutsideTheDirectoryItOpened) {
    struct Case {
        const char* name;
        // Runs once the tree is open and before anything is placed.
        std::function<void(const fs::path& staging, const fs::path& outside)> change;
        // Which of the two a link gives depends on the system.
        std::vector<std::errc> expected;
    };
    const Case cases[] = {
        {"the staging directory removed",
         [](const fs::path& staging, const fs::path&) { fs::remove_all(staging); },
         {std::errc::no_such_file_or_directory}},
        {"the staging directory removed and another made at its name",
         [](const fs::path& staging, const fs::path&) {
             fs::remove_all(staging);
             // The name is back but it is a different directory, so the tree must still fail as if
             // staging were gone.
             fs::create_directory(staging);
         },
         {std::errc::no_such_file_or_directory}},
        {"a link on the way",
         [](const fs::path& staging, const fs::path& outside) {
             fs::remove_all(staging / "Contents");
             fs::create_directory_symlink(outside, staging / "Contents");
         },
         {std::errc::not_a_directory, std::errc::too_many_symbolic_link_levels}},
        {"a file on the way",
         [](const fs::path& staging, const fs::path&) {
             fs::remove_all(staging / "Contents");
             write_text(staging / "Contents", "a file");
         },
         {std::errc::not_a_directory}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path staging = tmp / "staging";
        const fs::path outside = tmp / "outside";
        fs::create_directories(staging / "Contents");
        fs::create_directory(outside);
        const StagingTree tree(staging);
        c.change(staging, outside);
        // Taken after the change and over the common parent, so it covers both staging and
        // `outside`, and any difference later comes from the placement alone.
        const Snapshot before = snapshot(tmp.path());
        try {
            place(tree, "Contents/MacOS/Hub", "binary");
            // Not fatal, so the snapshots are still compared and the remaining cases still run.
            ADD_FAILURE() << "placed";
        } catch (const fs::filesystem_error& e) {
            EXPECT_TRUE(std::find(c.expected.begin(), c.expected.end(), e.code()) !=
                        c.expected.end())
                << e.what();
        }
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

// The descriptors a slot holds while its file downloads must not pass to a program that the
// process (or the application hosting the library) starts meanwhile: that program would hold
// staging open, and could write into it.
TEST(StagingTreeTest, HoldsNoDescriptorOfStagingThatAStartedProgramInherits) {
    TempDir tmp;
    const fs::path staging = tmp / "staging";
    fs::create_directory(staging);
    const StagingTree tree(staging);
    const auto in_staging = [&](const struct stat& st) {
        // The recursive walk doesn't yield its own root, so staging is added by hand. The walk is
        // repeated on each call, which picks up the folders and file made since.
        std::vector<fs::path> entries{staging};
        for (const auto& entry : fs::recursive_directory_iterator(staging)) {
            entries.push_back(entry.path());
        }
        return std::any_of(entries.begin(), entries.end(), [&](const fs::path& path) {
            struct stat there {};
            // Device and inode together identify a file whatever path or descriptor it was reached
            // by.
            return ::lstat(path.c_str(), &there) == 0 && there.st_dev == st.st_dev &&
                   there.st_ino == st.st_ino;
        });
    };
    // The first path lies directly in staging, while the second needs folders made on the way.
    for (const char* rel : {"Hub.bin", "Contents/MacOS/Hub"}) {
        SCOPED_TRACE(rel);
        // The slot and the file must both outlive the scan below, since a descriptor already
        // closed would go unnoticed.
        const StagedSlot slot = tree.prepare(rel);
        const common::UniqueFd file = slot.create(0644);
        for (int fd = 0; fd < 1024; ++fd) {
            struct stat st {};
            const int flags = ::fcntl(fd, F_GETFD);
            // Numbers that aren't open fail here and are skipped.
            if (flags < 0 || ::fstat(fd, &st) != 0) continue;
            // Descriptors without the close-on-exec flag are accepted as long as they refer to
            // something outside staging, such as the standard streams.
            EXPECT_FALSE((flags & FD_CLOEXEC) == 0 && in_staging(st))
                << "descriptor " << fd << " is inherited across exec";
        }
    }
}

TEST(StagingTreeTest, ALinkAtTheStagingDirectoryIsRefused) {
    TempDir tmp;
    fs::create_directory(tmp / "target");
    fs::create_directory_symlink(tmp / "target", tmp / "staging");
    try {
        // Opening the tree must itself throw, before any slot is asked for.
        const StagingTree tree(tmp / "staging");
        FAIL() << "opened";
    } catch (const fs::filesystem_error& e) {
        EXPECT_TRUE(e.code() == std::errc::not_a_directory ||
                    e.code() == std::errc::too_many_symbolic_link_levels)
            << e.what();
    }
    EXPECT_TRUE(fs::is_empty(tmp / "target"));
}

}  // namespace
}  // namespace updater::update::detail
