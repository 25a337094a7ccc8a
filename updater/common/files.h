// The file-system primitives that the update engine shares. Every failure is the operating
// system's error, raised as std::filesystem::filesystem_error naming the path; nothing here
// turns it into an UpdateError. Writes never follow a symbolic link in the last component,
// and the tree removal never follows one at all, so neither reaches outside the tree it was
// given through a link planted inside it.
#pragma once

#include "updater/common/unique_fd.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace updater::common {

// Closes `fd` now and raises a failed close as the file-system error for `path`.
void close_checked(UniqueFd& fd, const std::filesystem::path& path);

[[noreturn]] void throw_fs_error(const char* what, const std::filesystem::path& path, int err);

// The whole content of a file (links followed).
std::string read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `data` whole, with the default permissions less the
// umask. A symbolic link at `path` is refused (ELOOP), never written through.
void write_file(const std::filesystem::path& path, std::string_view data);

// Whether a failed look-up with this error number means the path is not there: missing, a
// non-directory on the way, or a loop of links.
bool counts_as_absent(int err);

// Existence and directory tests follow symbolic links. A missing path, a non-directory on
// the way and a loop of links count as absent; any other error of the test is raised.
bool path_exists(const std::filesystem::path& path);
bool is_existing_dir(const std::filesystem::path& path);

// Deletes the directory at `path` and everything beneath it without following any link,
// ignoring every error so that whatever cannot be removed stays. A plain file or a symbolic
// link at `path` is left in place; a missing path is nothing to do.
void remove_tree_quietly(const std::filesystem::path& path) noexcept;

}  // namespace updater::common
