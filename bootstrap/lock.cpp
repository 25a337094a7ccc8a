#include "bootstrap/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "updater/common/files.h"
#include "updater/common/text.h"
#include "updater/common/unique_fd.h"
#include "updater/errors/errors.h"

namespace ostrel::bootstrap {
namespace fs = std::filesystem;
using updater::common::throw_fs_error;
using updater::common::UniqueFd;

namespace {

// The lock this process holds, for the interrupt thread, with the advisory lock it was taken
// under. Held by take_lock and release_lock for their whole run, so the interrupt never sees
// a lock half taken.
struct Held {
    fs::path path;
    AdvisoryLock advisory;
};
std::mutex held_mutex;
std::optional<Held> held;

// Another start changes the lock only for the few system calls of a test and a rewrite; one
// that keeps its advisory lock longer than this is treated as holding the install lock.
constexpr int kGuardTries = 200;
constexpr auto kGuardPause = std::chrono::milliseconds(1);
// A lock that is released again each time between our creation attempt and our opening it.
constexpr int kTakeAttempts = 8;

// Whatever stands at the lock's name: a link is refused, and a named pipe that nobody writes
// to opens at once instead of waiting for a writer (its reads then fail, which counts as not
// ours).
constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

std::string own_id() { return std::to_string(::getpid()); }

double mtime_seconds(const struct stat& st) {
    const struct timespec& t = updater::common::modified_time(st);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A date further ahead than the stale age is no start's: a clock set back, or a file carried
// over from another machine. Trusting it would block every update until that date.
bool fresh(const struct stat& st, const Clock& now) {
    const double age = now() - mtime_seconds(st);
    return age < LOCK_STALE_SECONDS && age >= -LOCK_STALE_SECONDS;
}

// The lock's status, never a link's target: a link is no start's lock, and the steps after
// refuse to open one. False when the path counts as absent.
bool stat_path(const fs::path& path, struct stat& st) {
    if (::lstat(path.c_str(), &st) == 0) return !S_ISLNK(st.st_mode);
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw_fs_error("lstat", path, errno);
}

void write_all(int fd, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("write", path, errno);
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Creates the lock holding our id; false when something is already there.
bool create_exclusive(const fs::path& path) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd) {
        if (errno == EEXIST) return false;
        throw_fs_error("open", path, errno);
    }
    try {
        write_all(fd.get(), own_id(), path);
        updater::common::close_checked(fd, path);
    } catch (...) {
        ::unlink(path.c_str());
        throw;
    }
    return true;
}

enum class Guard { held, busy, unavailable };

// The advisory lock on the open lock file. A file system without advisory locks (a network
// volume mounted without them) answers `unavailable`; the caller then goes on by the plain
// rules alone, since a lock that could never be released would be worse than a race.
Guard guard(int fd, const fs::path& path, const AdvisoryLock& advisory) {
    for (int i = 0; i < kGuardTries; ++i) {
        if (advisory(fd, LOCK_EX | LOCK_NB) == 0) return Guard::held;
        const int err = errno;
        if (err == ENOLCK || err == EOPNOTSUPP || err == ENOTSUP) return Guard::unavailable;
        if (err != EWOULDBLOCK && err != EINTR) throw_fs_error("flock", path, err);
        std::this_thread::sleep_for(kGuardPause);
    }
    return Guard::busy;
}

// Whether the file open at `fd` is still the one at `path` (not released meanwhile).
bool still_at(int fd, const fs::path& path, struct stat& st) {
    if (::fstat(fd, &st) != 0) throw_fs_error("fstat", path, errno);
    struct stat now_there {};
    if (::lstat(path.c_str(), &now_there) != 0) {
        if (errno == ENOENT) return false;
        throw_fs_error("lstat", path, errno);
    }
    return now_there.st_dev == st.st_dev && now_there.st_ino == st.st_ino;
}

std::string read_all(int fd, const fs::path& path) {
    std::string data;
    char buffer[64];
    for (;;) {
        const ssize_t n = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(data.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            throw_fs_error("read", path, errno);
        }
        if (n == 0) return data;
        data.append(buffer, static_cast<std::size_t>(n));
        // An id has at most a few digits; anything longer is not ours.
        if (data.size() > 32) return data;
    }
}

bool take_locked(const fs::path& dir, const fs::path& path, const Clock& now,
                 const AdvisoryLock& advisory) {
    struct stat st {};
    if (stat_path(path, st) && fresh(st, now)) return false;
    fs::create_directories(dir);
    for (int attempt = 0; attempt < kTakeAttempts; ++attempt) {
        if (create_exclusive(path)) return true;
        UniqueFd fd(::open(path.c_str(), O_RDWR | kOpenFlags));
        if (!fd) {
            if (errno == ENOENT) continue;
            throw_fs_error("open", path, errno);
        }
        if (guard(fd.get(), path, advisory) == Guard::busy) return false;
        if (!still_at(fd.get(), path, st)) continue;
        if (fresh(st, now)) return false;
        // Stale: replaced in place, never deleted first, so no other start can slip a lock of
        // its own in between; the advisory lock, where there is one, keeps every other breaker
        // out meanwhile.
        if (::ftruncate(fd.get(), 0) != 0) throw_fs_error("ftruncate", path, errno);
        try {
            const std::string id = own_id();
            if (::pwrite(fd.get(), id.data(), id.size(), 0) != static_cast<ssize_t>(id.size())) {
                throw_fs_error("write", path, errno);
            }
            updater::common::close_checked(fd, path);
        } catch (...) {
            // Emptied but without our id (a full disk), it would read as a fresh lock of
            // nobody's and keep every start out for the stale age. It is still the file tested
            // above, under the advisory lock where there is one.
            ::unlink(path.c_str());
            throw;
        }
        return true;
    }
    return false;
}

// Removes the lock at `path` when it holds our id, under the same advisory lock as a take.
void remove_if_ours(const fs::path& path, const AdvisoryLock& advisory) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | kOpenFlags));
    if (!fd) {
        if (errno == ENOENT) return;
        throw_fs_error("open", path, errno);
    }
    struct stat st {};
    if (guard(fd.get(), path, advisory) == Guard::busy || !still_at(fd.get(), path, st)) return;
    if (read_all(fd.get(), path) != own_id()) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_fs_error("unlink", path, errno);
}

template <class T>
bool is(const std::exception& error) {
    return dynamic_cast<const T*>(&error) != nullptr;
}

}  // namespace

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

int system_flock(int fd, int operation) { return ::flock(fd, operation); }

bool take_lock(const Root& root, const Clock& now, const AdvisoryLock& advisory) {
    const fs::path dir = state_root(root);
    const fs::path path = dir / LOCK_FILE;
    std::lock_guard lock(held_mutex);
    try {
        if (!take_locked(dir, path, now, advisory)) return false;
        held = Held{path, advisory};
    } catch (const fs::filesystem_error&) {
        // The test was impossible: updating without a lock beats never updating.
    }
    return true;
}

void release_lock(const Root& root, const AdvisoryLock& advisory) {
    std::lock_guard lock(held_mutex);
    try {
        const fs::path path = lock_path(root);
        if (held && held->path == path) held.reset();
        remove_if_ours(path, advisory);
    } catch (const fs::filesystem_error&) {
    }
}

void release_held_lock() noexcept {
    // The main thread holds the mutex only for a take or a release, which end within a few
    // hundred milliseconds even when another start keeps its advisory lock.
    // A loop of try_lock rather than a timed lock: the sanitizers' runtimes know it.
    std::unique_lock lock(held_mutex, std::defer_lock);
    for (int i = 0; i < 800 && !lock.try_lock(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!lock.owns_lock() || !held) return;
    try {
        const Held taken = *std::exchange(held, std::nullopt);
        remove_if_ours(taken.path, taken.advisory);
    } catch (...) {
    }
}

void note_failure(const Root& root, const std::exception& error) {
    std::optional<fs::path> path;
    try {
        path = failure_path(root);
        updater::common::write_file(*path, failure_text(error));
    } catch (const fs::filesystem_error&) {
        // A write that failed after the truncation (a full disk) would leave an empty note, or
        // part of one; only a regular file is ours to remove.
        struct stat st {};
        if (path && ::lstat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            ::unlink(path->c_str());
        }
    }
}

void clear_failure(const Root& root) {
    try {
        const fs::path path = failure_path(root);
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw_fs_error("unlink", path, errno);
    } catch (const fs::filesystem_error&) {
    }
}

std::string_view error_kind(const std::exception& error) {
    using updater::errors::UpdateCancelled;
    using updater::errors::UpdateError;
    // Most derived kinds first.
    if (is<UpdateCancelled>(error)) return "UpdateCancelled";
    if (is<UpdateError>(error)) return "UpdateError";
    if (is<fs::filesystem_error>(error)) return "filesystem_error";
    if (is<std::system_error>(error)) return "system_error";
    if (is<std::invalid_argument>(error)) return "invalid_argument";
    if (is<std::out_of_range>(error)) return "out_of_range";
    if (is<std::logic_error>(error)) return "logic_error";
    if (is<std::range_error>(error) || is<std::overflow_error>(error) ||
        is<std::underflow_error>(error)) {
        return "arithmetic_error";
    }
    if (is<std::runtime_error>(error)) return "runtime_error";
    if (is<std::bad_alloc>(error)) return "bad_alloc";
    return "exception";
}

std::string failure_text(const std::exception& error) {
    namespace text = updater::text;
    const std::string whole = std::string(error_kind(error)) + ": " + error.what();
    std::u32string points = text::decode_utf8(text::replace_invalid_utf8(whole));
    if (points.size() > NOTE_MAX_CHARS) points.resize(NOTE_MAX_CHARS);
    return text::encode_utf8(points);
}

}  // namespace ostrel::bootstrap
