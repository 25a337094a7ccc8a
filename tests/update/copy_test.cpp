#include "updater/update/copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>
#include <system_error>

#include "tests/support/bounded_child.h"
#include "tests/support/temp_tree.h"

namespace updater::update::detail {
namespace {

using test_support::read_text;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

class CopyTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path live = tmp / "live";
    fs::path staged = tmp / "staged";
    void SetUp() override {
        fs::create_directories(live);
        fs::create_directories(staged);
    }
    StagedSlot slot(const char* name) const { return StagingTree(staged).prepare(name); }
};

// Larger than one read piece and not a multiple of it, so that the piecewise copy is exercised.
TEST_F(CopyTest, CopiesContentPermissionBitsAndTimesThroughALink) {
    std::string content(COPY_PIECE_BYTES * 2 + 12345, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31 % 251);
    write_text(tmp / "target", content);
    ASSERT_EQ(::chmod((tmp / "target").c_str(), 04751), 0);
    const struct timespec times[2] = {{1'600'000'000, 111}, {1'500'000'000, 222}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (tmp / "target").c_str(), times, 0), 0);
    fs::create_symlink(tmp / "target", live / "linked");

    ASSERT_TRUE(copy_live_file(live / "linked", slot("file")));

    EXPECT_EQ(read_text(staged / "file"), content);
    struct stat st {};
    ASSERT_EQ(::lstat((staged / "file").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 04751u);
#ifdef __APPLE__
    EXPECT_EQ(st.st_mtimespec.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtimespec.tv_nsec, 222);
#else
    EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 222);
#endif
}

TEST_F(CopyTest, AnAbsentLiveFileCreatesNothing) {
    fs::create_symlink(tmp / "nowhere", live / "dangling");
    fs::create_symlink(live / "loop", live / "loop");
    write_text(live / "file", "x");
    for (const char* name : {"missing", "dangling", "loop", "file/below"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(copy_live_file(live / name, slot("copy")));
        EXPECT_TRUE(snapshot(staged).empty());
    }
}

// What is not a regular file is refused before anything is read: a pipe would wait for a writer
// and a device could give bytes for ever.
TEST_F(CopyTest, WhatIsNotARegularFileIsRefusedWithoutReadingIt) {
    ASSERT_EQ(::mkfifo((tmp / "pipe").c_str(), 0600), 0);
    fs::create_directory(tmp / "dir");
    struct Case {
        const char* name;
        fs::path target;
    };
    const Case cases[] = {
        {"a link to a pipe", tmp / "pipe"},
        {"a link to a device", "/dev/zero"},
        {"a link to a directory", tmp / "dir"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(live / "entry");
        fs::create_symlink(c.target, live / "entry");
        // In a child with a time limit, so that a copy that waits or reads for ever fails.
        const test_support::ChildResult child = test_support::run_bounded([&] {
            try {
                copy_live_file(live / "entry", slot("copy"));
                return std::string("copied");
            } catch (const fs::filesystem_error& e) {
                return "refused " + e.path1().string();
            }
        });
        EXPECT_TRUE(child.finished);
        EXPECT_EQ(child.output, "refused " + (live / "entry").string());
        EXPECT_TRUE(snapshot(staged).empty());
    }
}

// The copy is always a new file: whatever already stands at its name in staging (a file that
// another entry placed, a link) stays as it was and is never written through.
TEST_F(CopyTest, AnythingAlreadyAtTheDestinationIsRefusedAndLeftAsItWas) {
    write_text(live / "file", "new");
    write_text(tmp / "victim", "untouched");
    struct Case {
        const char* name;
        std::function<void()> plant;
    };
    const Case cases[] = {
        {"a file placed by another entry", [&] { write_text(staged / "copy", "the other entry"); }},
        {"a link to a file outside", [&] { fs::create_symlink(tmp / "victim", staged / "copy"); }},
        {"a dangling link", [&] { fs::create_symlink(tmp / "created?", staged / "copy"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staged);
        fs::create_directory(staged);
        c.plant();
        const auto before = snapshot(staged);
        try {
            copy_live_file(live / "file", slot("copy"));
            ADD_FAILURE() << "copied";
        } catch (const fs::filesystem_error& e) {
            EXPECT_EQ(e.code(), std::errc::file_exists);
            EXPECT_EQ(e.path1(), staged / "copy");
        }
        EXPECT_EQ(snapshot(staged), before);
        EXPECT_EQ(read_text(tmp / "victim"), "untouched");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "created?")));
    }
}

}  // namespace
}  // namespace updater::update::detail
