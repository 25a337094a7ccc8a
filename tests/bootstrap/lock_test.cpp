#include "bootstrap/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_tree.h"
#include "updater/errors/errors.h"

namespace ostrel::bootstrap {
namespace {

namespace fs = std::filesystem;
using updater::errors::UpdateCancelled;
using updater::errors::UpdateError;
using updater::test_support::read_text;
using updater::test_support::snapshot;
using updater::test_support::TempDir;
using updater::test_support::write_text;

constexpr double kThen = 1'700'000'000.0;  // the lock file's modification time in these tests

void set_mtime(const fs::path& path, double seconds) {
    struct timespec times[2];
    for (auto& t : times) {
        t.tv_sec = static_cast<time_t>(seconds);
        t.tv_nsec = static_cast<long>((seconds - static_cast<double>(t.tv_sec)) * 1e9);
    }
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

double mtime_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
#ifdef __APPLE__
    return static_cast<double>(st.st_mtimespec.tv_sec);
#else
    return static_cast<double>(st.st_mtim.tv_sec);
#endif
}

std::string own_id() { return std::to_string(::getpid()); }

class LockTest : public ::testing::Test {
protected:
    TempDir scratch;
    fs::path root = scratch / "state";
    fs::path lock = root / ".hub-install.lock";

    void other_start_holds(double mtime) {
        write_text(lock, "999999");
        set_mtime(lock, mtime);
    }
    static Clock at(double now) {
        return [now] { return now; };
    }
};

TEST_F(LockTest, AFreeLockIsTakenWithTheProcessIdAndNoLineEnd) {
    EXPECT_TRUE(take_lock(root));
    EXPECT_EQ(read_text(lock), own_id());
    release_lock(root);
    EXPECT_FALSE(fs::exists(lock));
    EXPECT_TRUE(take_lock(root)) << "a released lock can be taken again";
}

TEST_F(LockTest, AgeDecidesWhetherAnotherStartStillHoldsIt) {
    struct Case {
        const char* name;
        double age;  // now minus the file's modification time
        bool taken;
    };
    const Case cases[] = {
        {"a young lock of a start that may be dead still holds", 599, false},
        {"a lock just under the limit holds", 599.999, false},
        {"a lock exactly at the limit is dead and taken over", 600, true},
        {"an hour-old lock of a killed start is taken over", 3600, true},
        {"a lock dated in the future holds", -100, false},
        {"a future-dated lock holds until 600 s after its date", 599, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        other_start_holds(kThen);
        EXPECT_EQ(take_lock(root, at(kThen + c.age)), c.taken);
        if (c.taken) {
            EXPECT_EQ(read_text(lock), own_id());
        } else {
            EXPECT_EQ(read_text(lock), "999999");
            EXPECT_EQ(mtime_of(lock), kThen) << "a held lock was touched";
        }
        fs::remove(lock);
    }
}

TEST_F(LockTest, WhenTheFileSystemCannotDecideTheUpdateGoesAheadWithoutWritingThroughLinks) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const fs::path target = scratch / "elsewhere";
    const Case cases[] = {
        {"a plain file where the state root belongs", [&] { write_text(root, "file"); }},
        {"a dangling link planted at the lock",
         [&] {
             fs::create_directories(root);
             fs::create_symlink(target, lock);
         }},
        {"a stale lock that is a folder",
         [&] {
             fs::create_directories(lock);
             set_mtime(lock, kThen);
         }},
        // Nobody ever writes into it: a release that opened it for reading would wait for ever.
        {"a stale lock that is a named pipe",
         [&] {
             fs::create_directories(root);
             ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
             set_mtime(lock, kThen);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto before = snapshot(scratch.path());
        EXPECT_TRUE(take_lock(root, at(kThen + 3600)));
        EXPECT_EQ(snapshot(scratch.path()), before) << "no lock may be written";
        release_lock(root);
        EXPECT_EQ(snapshot(scratch.path()), before);
        fs::remove_all(root);
    }
}

TEST_F(LockTest, AReleaseLeavesALockThatAnotherStartTookOver) {
    EXPECT_FALSE(fs::exists(lock));
    release_lock(root);  // nothing to release: no error
    ASSERT_TRUE(take_lock(root));
    // This start's update outlived the lock and another start took it over.
    write_text(lock, "999999");
    release_lock(root);
    EXPECT_EQ(read_text(lock), "999999");
    release_held_lock();
    EXPECT_EQ(read_text(lock), "999999");
}

TEST_F(LockTest, TheInterruptReleasesOnlyALockThisStartHolds) {
    ASSERT_TRUE(take_lock(root));
    release_held_lock();
    EXPECT_FALSE(fs::exists(lock));

    other_start_holds(kThen);
    EXPECT_FALSE(take_lock(root, at(kThen + 1)));
    write_text(lock, own_id());  // even one that looks like ours
    release_held_lock();
    EXPECT_TRUE(fs::exists(lock)) << "a lock this start did not take was removed";
}

// Starts `children` processes that take the lock at the same moment; returns the ids of
// those that were told they hold it.
std::set<pid_t> race(const fs::path& root, int children) {
    int barrier[2];
    if (::pipe(barrier) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    std::vector<pid_t> pids;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(barrier[1]);
            char byte;
            [[maybe_unused]] const ssize_t ignored = ::read(barrier[0], &byte, 1);
            ::_exit(take_lock(root) ? 0 : 1);
        }
        pids.push_back(pid);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // every child reads end of file at once
    std::set<pid_t> winners;
    for (const pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) winners.insert(pid);
    }
    return winners;
}

TEST_F(LockTest, ConcurrentStartsNeverBothHoldAFreshLock) {
    constexpr int kRounds = 12;
    constexpr int kChildren = 8;
    for (const bool stale : {false, true}) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(stale ? "a stale lock" : "no lock") + ", round " +
                         std::to_string(round));
            fs::remove_all(root);
            if (stale) other_start_holds(wall_clock() - 3600);
            const std::set<pid_t> winners = race(root, kChildren);
            ASSERT_EQ(winners.size(), 1u);
            EXPECT_EQ(read_text(lock), std::to_string(*winners.begin()));
        }
    }
}

TEST(FailureTextTest, NamesTheKindAndCutsAtCodePoints) {
    struct Other : std::exception {
        const char* what() const noexcept override { return "odd"; }
    };
    const std::string e_acute = "\xc3\xa9";
    std::string long_message;
    for (int i = 0; i < 450; ++i) long_message += e_acute;
    std::string cut = "runtime_error: ";
    for (int i = 0; i < 400 - 15; ++i) cut += e_acute;

    struct Case {
        const char* name;
        std::function<void()> raise;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"an update refusal keeps its sentence, the em dash whole",
         [] { throw UpdateError("this update failed its signature check — refusing to apply it"); },
         "UpdateError: this update failed its signature check \xe2\x80\x94 refusing to apply it"},
        {"a cancel is named as such",
         [] { throw UpdateCancelled("update cancelled — nothing was changed"); },
         "UpdateCancelled: update cancelled \xe2\x80\x94 nothing was changed"},
        {"a malformed address", [] { throw std::invalid_argument("bad port"); },
         "invalid_argument: bad port"},
        {"an operating-system error of another call",
         [] { throw std::system_error(EACCES, std::system_category(), "spawn"); },
         "system_error: spawn: Permission denied"},
        {"an empty message leaves the text ending in a blank", [] { throw std::runtime_error(""); },
         "runtime_error: "},
        {"a kind outside the standard ones", [] { throw Other(); }, "exception: odd"},
        {"450 characters are cut to 400, not 400 bytes",
         [&] { throw std::runtime_error(long_message); }, cut},
        {"bytes that are not UTF-8 are written as replacement characters",
         [] {
             throw std::runtime_error(
                 "a\xff"
                 "b");
         },
         "runtime_error: a\xef\xbf\xbd"
         "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            c.raise();
            FAIL();
        } catch (const std::exception& error) {
            EXPECT_EQ(failure_text(error), c.text);
        }
    }
    const fs::filesystem_error fs_error("open", "/x", std::make_error_code(std::errc::io_error));
    EXPECT_EQ(failure_text(fs_error).rfind("filesystem_error: ", 0), 0u) << failure_text(fs_error);
}

TEST_F(LockTest, TheNoteReplacesTheLastOneAndIsCleared) {
    fs::create_directories(root);
    note_failure(root, std::runtime_error("first"));
    note_failure(root, UpdateError("second"));
    EXPECT_EQ(read_text(root / ".hub-update-failed"), "UpdateError: second");
    clear_failure(root);
    EXPECT_FALSE(fs::exists(root / ".hub-update-failed"));
    clear_failure(root);  // nothing to clear: no error
}

TEST_F(LockTest, ANoteThatCannotBeWrittenIsDropped) {
    note_failure(root, UpdateError("lost"));
    EXPECT_FALSE(fs::exists(root)) << "the state root must not be created";
    write_text(root, "a file in the way");
    note_failure(root, UpdateError("lost"));
    clear_failure(root);
    EXPECT_EQ(read_text(root), "a file in the way");
}

}  // namespace
}  // namespace ostrel::bootstrap
