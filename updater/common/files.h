// The file-system primitives that the update engine shares. Every failure is the operating
// system's error, raised as std::filesystem::filesystem_error naming the path; nothing here
// turns it into an UpdateError. Writes never follow a symbolic link in the last component,
// and the tree removal never follows one at all, so neither reaches outside the tree it was
// given through a link planted inside it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/common/unique_fd.h"

namespace updater::common {

// The times of a stat record, whose fields are named differently on macOS.
inline const struct timespec& modified_time(const struct stat& st) {
#ifdef __APPLE__
    return st.st_mtimespec;
#else
    return st.st_mtim;
#endif
}
inline const struct timespec& accessed_time(const struct stat& st) {
#ifdef __APPLE__
    return st.st_atimespec;
#else
    return st.st_atim;
#endif
}

// Closes `fd` now and raises a failed close as the file-system error for `path`.
void close_checked(UniqueFd& fd, const std::filesystem::path& path);

[[noreturn]] void throw_fs_error(const char* what, const std::filesystem::path& path, int err);

// The whole content of a file (links followed).
std::string read_file(const std::filesystem::path& path);

// For names that someone else may have filled with something other than a file. Opens `path`
// for reading (links followed) when it is a regular file, and gives an empty descriptor when it
// is anything else, which is never read: a directory, a named pipe, a device. The open never
// waits, for a pipe's writer or a device, should the entry change between test and open.
// Failures of the test or the open are raised.
UniqueFd open_regular_file(const std::filesystem::path& path);

// The content of `path` when it is a regular file of at most `max_bytes` bytes; nullopt when it
// is anything else (as open_regular_file decides) or longer, having read no more than one byte
// past `max_bytes`. Failures of the open or a read are raised.
std::optional<std::string> read_regular_file(const std::filesystem::path& path,
                                             std::size_t max_bytes);

// Creates or truncates `path` and writes `data` whole, with the default permissions less the
// umask. A symbolic link at `path` is refused (ELOOP), never written through; anything else
// that is not a regular file is refused without waiting on it (a named pipe with no reader
// fails with ENXIO, one with a reader or a device with EINVAL) and gets no byte.
void write_file(const std::filesystem::path& path, std::string_view data);

// Writes `data` whole to the open `fd`, going on after a short write or an interruption; a
// failure is the file-system error naming `path`.
void write_all(int fd, std::string_view data, const std::filesystem::path& path);

// Creates `path` as a new file and writes `data` whole, with the default permissions less the
// umask. Anything already at `path`, a link included, is refused with EEXIST and left as it was.
void write_new_file(const std::filesystem::path& path, std::string_view data);

// Whether a failed look-up with this error number means the path is not there: missing, a
// non-directory on the way, or a loop of links.
bool counts_as_absent(int err);

// Existence and directory tests follow symbolic links. A missing path, a non-directory on
// the way and a loop of links count as absent; any other error of the test is raised.
bool path_exists(const std::filesystem::path& path);
bool is_existing_dir(const std::filesystem::path& path);

// The same tests without following a link at `path`: a link stands there itself, dangling or
// not, and is never a directory. Absence and raised errors as above.
bool entry_exists(const std::filesystem::path& path);
bool is_real_dir(const std::filesystem::path& path);

// The one trailing-separator rule for a path that names a directory: separators at the end
// are dropped, except that a path of separators alone stays "/".
std::string_view without_trailing_separators(std::string_view path);

struct LastComponent {
    // What comes before the last component, under the same rule; empty when nothing does.
    std::string_view parent;
    // The last component as written ("." and ".." included); empty for the root.
    std::string_view name;
};

// `path` split at its last separator once trailing separators are dropped. Lexical only.
LastComponent split_last_component(std::string_view path);

// Deletes the directory at `path` and everything beneath it without following any link,
// ignoring every error so that whatever cannot be removed stays. A plain file or a symbolic
// link at `path` is left in place; a missing path is nothing to do. What the owner may change
// is changed so that the tree can go: each directory gets owner read, write and search
// permission before it is emptied, and where the system has them (not Linux) the owner's
// immutable, append-only and no-unlink flags are cleared. A directory's whole listing is read
// before anything in it is removed, and only a few descriptors are open at any depth, so a
// deep tree goes under a low limit of open files. A directory where another mount begins (a
// volume mounted there, a folder bound there) is left with all it holds, and so is the tree
// when it is one itself.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

}  // namespace updater::common
