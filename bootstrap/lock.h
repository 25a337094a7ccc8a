// The install lock and the failure note in the state root: bookkeeping that never fails an
// install. The lock answers "go on" when the file system will not let it decide, and the
// note and its removal ignore the file system's errors; any error of another kind passes.
// Everything here runs on the main thread, except release_held_lock, which the interrupt
// thread may call at any moment.
//
// Taking the lock is atomic between processes: a free lock is taken by exclusive creation,
// and a stale one is rewritten in place only while an advisory lock (flock) on that very file
// keeps every other start from testing or rewriting it, so two starts never both hold a
// fresh lock. A release removes the lock only while it still holds this process's id, so a
// start whose update outlived the lock never removes the lock of the start that took it over.
// On a file system without advisory locks the same steps run without one: a free lock is
// still taken by one start only, but two starts that find one stale lock at the same moment
// may both take it over.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>
#include <string_view>

#include "bootstrap/locations.h"

namespace ostrel::bootstrap {

// Age in seconds from which an existing lock counts as dead.
inline constexpr double LOCK_STALE_SECONDS = 600;
// How much of "TypeName: message" the note keeps, in code points.
inline constexpr std::size_t NOTE_MAX_CHARS = 400;

// The wall clock in seconds since the epoch (with fractions).
using Clock = std::function<double()>;
double wall_clock();

// An advisory lock on an open file, called as flock is: 0, or -1 with errno set. ENOLCK,
// EOPNOTSUPP and ENOTSUP say that the file system has none.
using AdvisoryLock = std::function<int(int fd, int operation)>;
int system_flock(int fd, int operation);

// True when the caller may update: the lock was taken (the file holds this process's id in
// decimal, no line end), or a file-system error made the test impossible. False when the
// lock exists and is younger than LOCK_STALE_SECONDS (a date in the future counts as young
// until that many seconds after it; one more than LOCK_STALE_SECONDS ahead counts as stale).
// An error while resolving the default root passes.
bool take_lock(const Root& root = std::nullopt, const Clock& now = wall_clock,
               const AdvisoryLock& advisory = system_flock);

// Deletes the lock when it holds this process's id; a missing lock and every file-system
// error are ignored.
void release_lock(const Root& root = std::nullopt, const AdvisoryLock& advisory = system_flock);

// For the interrupt: deletes the lock this process took and has not released. Never throws.
void release_held_lock() noexcept;

// Replaces the note with failure_text(error). The state root is not created; a missing root
// and every other file-system error leave no note and are ignored.
void note_failure(const Root& root, const std::exception& error);

// Deletes the note; a missing note and every file-system error are ignored.
void clear_failure(const Root& root);

// "UpdateError", "UpdateCancelled", or one short stable name per standard kind of error
// ("filesystem_error", "invalid_argument", "runtime_error", ...).
std::string_view error_kind(const std::exception& error);

// error_kind, ": " and the error's own message (never its cause), cut to NOTE_MAX_CHARS code
// points, as valid UTF-8.
std::string failure_text(const std::exception& error);

}  // namespace ostrel::bootstrap
