#include "bootstrap/lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/bounded_child.h"
#include "tests/support/temp_tree.h"
#include "updater/errors/errors.h"

namespace ostrel::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using updater::errors::UpdateCancelled;
using updater::errors::UpdateError;
using updater::test_support::ChildResult;
using updater::test_support::limit_file_size;
using updater::test_support::read_text;
using updater::test_support::run_bounded;
using updater::test_support::snapshot;
using updater::test_support::Snapshot;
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
        double date;  // the file's modification time, and the clock, in seconds after kThen
        double now;
        bool taken;
    };
    const Case cases[] = {
        {"a young lock of a start that may be dead still holds", 0, 599, false},
        {"a lock just under the limit holds", 0, 599.999, false},
        {"a lock exactly at the limit is dead and taken over", 0, 600, true},
        {"an hour-old lock of a killed start is taken over", 0, 3600, true},
        {"a lock dated 100 s ahead holds", 100, 0, false},
        {"it still holds 699 s from now", 100, 699, false},
        {"it is dead 700 s from now", 100, 700, true},
        {"a lock dated exactly the limit ahead holds", 600, 0, false},
        {"a lock dated further ahead than the limit is no start's and taken over", 600.5, 0, true},
        {"a lock dated 2099 on a fresh machine is taken over", 4'070'908'800 - kThen, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        other_start_holds(kThen + c.date);
        EXPECT_EQ(take_lock(root, at(kThen + c.now)), c.taken);
        if (c.taken) {
            EXPECT_EQ(read_text(lock), own_id());
        } else {
            EXPECT_EQ(read_text(lock), "999999");
            EXPECT_EQ(mtime_of(lock), std::floor(kThen + c.date)) << "a held lock was touched";
        }
        fs::remove(lock);
    }
}

// Network volumes mounted without locking refuse flock; the lock must still be released and a
// stale one taken over, by the file's id and place alone.
TEST_F(LockTest, WithoutAdvisoryLocksTheLockIsStillReleasedAndTakenOver) {
    for (const int err : {ENOLCK, EOPNOTSUPP, ENOTSUP}) {
        SCOPED_TRACE(std::strerror(err));
        int asked = 0;
        const AdvisoryLock none = [&](int, int) {
            ++asked;
            errno = err;
            return -1;
        };
        ASSERT_TRUE(take_lock(root, wall_clock, none));
        EXPECT_EQ(read_text(lock), own_id());
        release_lock(root, none);
        EXPECT_FALSE(fs::exists(lock)) << "the lock was never released";

        other_start_holds(kThen);
        EXPECT_FALSE(take_lock(root, at(kThen + 5), none)) << "a fresh lock was taken over";
        EXPECT_EQ(read_text(lock), "999999");
        const auto inode = [&] {
            struct stat st {};
            EXPECT_EQ(::lstat(lock.c_str(), &st), 0);
            return st.st_ino;
        };
        const ino_t before = inode();
        ASSERT_TRUE(take_lock(root, at(kThen + 3600), none));
        EXPECT_EQ(read_text(lock), own_id());
        EXPECT_EQ(inode(), before) << "a stale lock is rewritten in place, never deleted first";

        // This start's update outlived the lock, and another start took it over.
        write_text(lock, "999999");
        release_lock(root, none);
        EXPECT_EQ(read_text(lock), "999999");

        set_mtime(lock, kThen);
        ASSERT_TRUE(take_lock(root, at(kThen + 3600), none));
        release_held_lock();
        EXPECT_FALSE(fs::exists(lock)) << "the interrupt left the lock";
        EXPECT_GT(asked, 0);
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
        // A link is no start's lock, whatever the date of the file it names (a log written
        // all the time would keep every update out for good).
        {"a link planted at the lock to a file just written",
         [&] {
             fs::create_directories(root);
             write_text(target, "written a moment ago");
             set_mtime(target, kThen + 3600);
             fs::create_symlink(target, lock);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        const auto before = snapshot(scratch.path());
        // In a child with a time limit: a take or a release that waits on the pipe fails here
        // in seconds instead of hanging the run.
        const ChildResult child = run_bounded(
            [&] {
                std::string out = take_lock(root, at(kThen + 3600)) ? "taken" : "refused";
                out += snapshot(scratch.path()) == before ? "" : ", a lock was written";
                release_lock(root);
                return out;
            },
            5s);
        EXPECT_TRUE(child.finished) << "taking or releasing the lock did not return within 5 s";
        EXPECT_EQ(child.output, "taken");
        EXPECT_EQ(snapshot(scratch.path()), before);
        fs::remove_all(root);
    }
}

// A full disk refuses the few bytes of the id after the lock was created or emptied; the
// file-size limit does the same here. The start goes on without the lock, and must not leave
// behind a lock that reads as another start's and blocks every later start.
TEST_F(LockTest, ALockThatCannotBeWrittenIsNotLeftBehind) {
    struct Case {
        const char* name;
        bool stale;
    };
    const Case cases[] = {
        {"a free lock", false},
        {"a stale lock taken over", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        if (c.stale) other_start_holds(wall_clock() - 3600);
        const ChildResult child = run_bounded([&] {
            if (!limit_file_size(0)) return std::string("setrlimit failed");
            std::string out = take_lock(root) ? "taken" : "refused";
            release_lock(root);
            return out;
        });
        ASSERT_TRUE(child.finished) << child.output;
        EXPECT_EQ(child.output, "taken");
        EXPECT_FALSE(fs::exists(lock)) << "a lock of nobody's was left";
        EXPECT_TRUE(take_lock(root)) << "the next start was kept out";
        release_lock(root);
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
// those that were told they hold it. Starts that have not returned within 10 s are killed and
// fail the test, so that a take that never returns fails in seconds and leaves no process.
std::set<pid_t> race(const fs::path& root, int children, const AdvisoryLock& advisory) {
    int barrier[2];
    if (::pipe(barrier) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    std::set<pid_t> running;
    for (int i = 0; i < children; ++i) {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(barrier[1]);
            char byte;
            [[maybe_unused]] const ssize_t ignored = ::read(barrier[0], &byte, 1);
            ::_exit(take_lock(root, wall_clock, advisory) ? 0 : 1);
        }
        running.insert(pid);
    }
    ::close(barrier[0]);
    ::close(barrier[1]);  // every child reads end of file at once
    std::set<pid_t> winners;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!running.empty() && std::chrono::steady_clock::now() < deadline) {
        for (auto it = running.begin(); it != running.end();) {
            int status = 0;
            const pid_t ended = ::waitpid(*it, &status, WNOHANG);
            if (ended == 0 || (ended < 0 && errno == EINTR)) {
                ++it;
                continue;
            }
            if (ended == *it && WIFEXITED(status) && WEXITSTATUS(status) == 0) winners.insert(*it);
            it = running.erase(it);
        }
        std::this_thread::sleep_for(2ms);
    }
    for (const pid_t pid : running) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    if (!running.empty()) {
        throw std::runtime_error("a start did not return from take_lock within 10 s (" +
                                 std::to_string(running.size()) + " of them)");
    }
    return winners;
}

TEST_F(LockTest, ConcurrentStartsNeverBothHoldAFreshLock) {
    constexpr int kRounds = 12;
    constexpr int kChildren = 8;
    const AdvisoryLock none = [](int, int) {
        errno = ENOLCK;
        return -1;
    };
    struct Case {
        const char* name;
        bool stale;
        AdvisoryLock advisory;
    };
    // Without advisory locks only the exclusive creation of a free lock is atomic.
    const Case cases[] = {
        {"no lock", false, system_flock},
        {"a stale lock", true, system_flock},
        {"no lock, on a file system without advisory locks", false, none},
    };
    for (const Case& c : cases) {
        for (int round = 0; round < kRounds; ++round) {
            SCOPED_TRACE(std::string(c.name) + ", round " + std::to_string(round));
            fs::remove_all(root);
            if (c.stale) other_start_holds(wall_clock() - 3600);
            const std::set<pid_t> winners = race(root, kChildren, c.advisory);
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

// A full disk lets the note be truncated and then refuses its bytes; the file-size limit does
// the same here.
TEST_F(LockTest, AWriteOfTheNoteThatFailsLeavesNoNote) {
    const fs::path note = root / ".hub-update-failed";
    write_text(note, "UpdateError: an earlier failure");
    const ChildResult child = run_bounded([&] {
        if (!limit_file_size(0)) return std::string("setrlimit failed");
        note_failure(root, UpdateError("this one cannot be written"));
        return std::string();
    });
    ASSERT_TRUE(child.finished) << child.output;
    EXPECT_EQ(child.output, "");
    EXPECT_EQ(snapshot(root), Snapshot{}) << "a note, or part of one, was left";
}

}  // namespace
}  // namespace ostrel::bootstrap
