// Puts back the bundle that the last swap kept beside the application directory, by renames
// only and as carefully as the swap itself: a rollback either completes or leaves the current
// bundle in place. The kept bundle is consumed, so a second rollback in a row refuses rather
// than flipping between two versions. Runs on the caller's thread and takes no lock; a rollback
// while an update works on the same directory is not supported.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/update/swap.h"

namespace updater::update {

// The named options of rollback, meant for designated initialisers.
struct RollbackOptions {
    // The floor key; nullopt or empty derives one from the directory's location. An install
    // updated under a product must be rolled back under the same product, or the floor under
    // that product keeps the higher version and refuses the restored one's manifests.
    std::optional<std::string> product = std::nullopt;
};

// The version the kept previous bundle holds (its own bundle marker, trimmed), or the empty
// text when there is nothing to go back to. Only a real directory at the kept bundle's name is
// one: a link there (to a directory or not) or a plain file gives the empty text, as does a
// marker that is missing or cannot be read; an error of testing for the kept bundle other than
// its absence is raised.
std::string rollback_available(const std::filesystem::path& app_dir);

// Swaps the kept previous bundle in (whatever stands at the application directory's name, a
// link included, is moved aside as it is), deletes the bundle it replaces and sets the floor
// under the install's key to the restored version (lowering it when needed; a floor that
// cannot be written is ignored). Returns the version now installed. Throws UpdateError when
// there is nothing to go back to, and when a rename fails, after moving the current bundle
// back.
std::string rollback(const std::filesystem::path& app_dir, const RollbackOptions& options = {});

namespace detail {

// Where the current bundle waits while the kept one is moved in.
inline constexpr std::string_view ROLLBACK_SUFFIX = ".rollback-tmp";

// rollback with `rename` as the one operation that moves bundles and `remove_quietly` the one
// that deletes the aside, both replaceable so that each step can be made to fail.
std::string rollback(const std::filesystem::path& app_dir, const RollbackOptions& options,
                     const RenameFn& rename = rename_path,
                     const RemoveFn& remove_quietly = common::remove_tree_quietly);

}  // namespace detail
}  // namespace updater::update
