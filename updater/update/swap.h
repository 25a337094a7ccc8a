// Puts a filled staging directory in place of the application directory by renames only,
// so the application directory holds the old bundle or the new one, never a mixture. The
// replaced bundle is kept beside it as the single previous bundle. Every rename stays in the
// application directory's parent. Takes no lock: two swaps of one directory at once are not
// supported.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "updater/common/files.h"

namespace updater::update::detail {

inline constexpr std::string_view PREVIOUS_SUFFIX = ".previous";

inline constexpr std::string_view BACKUP_SUFFIX = ".bak";

// `app_dir` spelled so that its last component is the directory's own name: trailing
// separators dropped, and a last component of "." or ".." resolved through the file system
// (links followed), since those name a directory whose name stands elsewhere on the path.
// Only that resolution touches the disk; its file-system error is raised.
std::filesystem::path own_name(const std::filesystem::path& app_dir);

// The sibling of `app_dir` named like it (by its own name) with `suffix` appended.
std::filesystem::path sibling(const std::filesystem::path& app_dir, std::string_view suffix);

// The system's rename that replaces an existing target; raises filesystem_error.
void rename_path(const std::filesystem::path& from, const std::filesystem::path& to);

using RenameFn =
    std::function<void(const std::filesystem::path& from, const std::filesystem::path& to)>;

// Deletes a tree without following links and without raising; whatever it cannot delete stays.
using RemoveFn = std::function<void(const std::filesystem::path& tree)>;

// Makes way at `name` for a rename of a bundle onto it, once the quiet removal has done what it
// could: whatever it left there would fail that rename, and every later one. A directory (a
// tree holding something the removal could not take) goes under a fresh staging name, where a
// later update's sweep tries again; a link or a file is unlinked, never followed. Raises no
// file-system error: when the name is still taken, the rename that needs it says why.
void clear_leftover(const std::filesystem::path& name, const RenameFn& rename);

// Raises the file-system error when the new bundle could not be put in place; the old bundle
// is then back under its name (unless moving it back failed too, whose error is raised
// instead). Whatever stands at the application directory's name, a link included, is moved
// aside as it is, never followed, and only a real directory is ever kept as the previous
// bundle: a link or a file at the backup or the previous name is unlinked. A tree at the
// backup or the previous name that cannot be deleted is moved to a fresh staging name for a
// later sweep, so that it never blocks this swap or the next, nor costs a later swap the
// rollback copy. `rename` is the one operation that moves bundles
// and `remove_quietly` the one that deletes stale siblings, both replaceable so that each step
// can be made to fail.
void atomic_swap(const std::filesystem::path& staging, const std::filesystem::path& app_dir,
                 const RenameFn& rename = rename_path,
                 const RemoveFn& remove_quietly = common::remove_tree_quietly);

}  // namespace updater::update::detail
