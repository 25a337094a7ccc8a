#include "updater/update/swap.h"

#include <unistd.h>

#include <string>
#include <system_error>

#include "updater/common/files.h"
#include "updater/update/staging.h"

namespace updater::update::detail {

using common::entry_exists;

std::filesystem::path own_name(const std::filesystem::path& app_dir) {
    const std::string_view name = common::split_last_component(app_dir.native()).name;
    if (name != "." && name != "..") {
        return std::filesystem::path(common::without_trailing_separators(app_dir.native()));
    }
    // Appending a suffix to "." or ".." would name something inside the install, and renaming
    // the spelling itself fails, so both go by the name of the directory it reaches.
    const std::filesystem::path resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(app_dir));
    return std::filesystem::path(common::without_trailing_separators(resolved.native()));
}

std::filesystem::path sibling(const std::filesystem::path& app_dir, std::string_view suffix) {
    const std::filesystem::path dir = own_name(app_dir);
    const common::LastComponent last = common::split_last_component(dir.native());
    std::string name(last.name);
    name += suffix;
    if (last.parent.empty()) return name;
    return std::filesystem::path(last.parent) / name;
}

void rename_path(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::rename(from, to);
}

void clear_leftover(const std::filesystem::path& name, const RenameFn& rename) {
    try {
        if (!common::is_real_dir(name)) {
            if (common::entry_exists(name)) std::filesystem::remove(name);
            return;
        }
        const std::string_view parent = common::split_last_component(name.native()).parent;
        const std::filesystem::path aside =
            make_staging_dir(parent.empty() ? std::filesystem::path(".") : parent);
        // A directory replaces the empty one just made, so no other name is ever taken.
        try {
            rename(name, aside);
        } catch (const std::system_error&) {
            ::rmdir(aside.c_str());
        }
    } catch (const std::system_error&) {
        // Still taken: the rename that needs the name says why.
    }
}

void atomic_swap(const std::filesystem::path& staging, const std::filesystem::path& spelled,
                 const RenameFn& rename, const RemoveFn& remove_quietly) {
    const std::filesystem::path app_dir = own_name(spelled);
    const std::filesystem::path backup = sibling(app_dir, BACKUP_SUFFIX);
    // A backup left by an interrupted swap is stale: the live directory was already missing
    // or newer, so it is deleted, never restored.
    remove_quietly(backup);
    clear_leftover(backup, rename);

    // Whatever stands at the application directory's name is moved aside, a link as the link
    // it is: a dangling one (a volume that is gone) would otherwise fail the rename below.
    const bool moved_aside = entry_exists(app_dir);
    if (moved_aside) rename(app_dir, backup);

    // Only a bundle this swap moved aside is ever moved back. Whatever else stands at the
    // backup name was never the live install, and restoring it would install something nobody
    // verified.
    try {
        rename(staging, app_dir);
    } catch (const std::system_error&) {
        if (moved_aside && entry_exists(backup) && !entry_exists(app_dir)) rename(backup, app_dir);
        throw;
    }

    // Whatever still stands at the backup name must go now, moved aside by this swap or not:
    // left there it makes the next swap's first rename fail, and every one after it. A
    // directory becomes the previous bundle; a link or a file is unlinked, never followed, so
    // that no link ever becomes something a rollback could restore. For the same reason a link
    // or a file at the previous name is unlinked: the quiet removal leaves it, and the rename
    // onto it would fail and lose the old bundle.
    const std::filesystem::path previous = sibling(app_dir, PREVIOUS_SUFFIX);
    remove_quietly(previous);
    // A kept bundle that the removal could not empty would refuse every later rename onto its
    // name, and no update would ever keep a rollback copy again.
    clear_leftover(previous, rename);
    try {
        const std::filesystem::file_status left = std::filesystem::symlink_status(backup);
        if (std::filesystem::is_directory(left)) {
            rename(backup, previous);
        } else if (std::filesystem::exists(left)) {
            std::filesystem::remove(backup);
        }
    } catch (const std::system_error&) {
        // The new bundle is in place; losing the rollback copy is not worth failing for.
        remove_quietly(backup);
    }
}

}  // namespace updater::update::detail
