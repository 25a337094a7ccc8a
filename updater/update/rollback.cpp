#include "updater/update/rollback.h"

#include <system_error>

#include "updater/common/files.h"
#include "updater/errors/errors.h"
#include "updater/floor/floor.h"
#include "updater/update/markers.h"
#include "updater/update/os_reason.h"

namespace updater::update {

using common::entry_exists;
using common::is_real_dir;

std::string rollback_available(const std::filesystem::path& app_dir) {
    const std::filesystem::path previous = detail::sibling(app_dir, detail::PREVIOUS_SUFFIX);
    // Only a real directory: a link there would install whatever it points to as the
    // application, and the swap never leaves one.
    if (!is_real_dir(previous)) return {};
    // The kept bundle's own marker, read by the same rule as the live one: its version
    // travelled inside it from the swap, so no note beside it can disagree.
    try {
        return detail::read_marker(previous, BUNDLE_MARKER).value_or(std::string());
    } catch (const std::system_error&) {
        return {};
    }
}

std::string rollback(const std::filesystem::path& app_dir, const RollbackOptions& options) {
    return detail::rollback(app_dir, options);
}

namespace detail {

std::string rollback(const std::filesystem::path& spelled, const RollbackOptions& options,
                     const RenameFn& rename, const RemoveFn& remove_quietly) {
    const std::string version = rollback_available(spelled);
    if (version.empty()) throw errors::UpdateError("there is no previous version to go back to");

    const std::filesystem::path app_dir = own_name(spelled);
    const std::filesystem::path previous = sibling(app_dir, PREVIOUS_SUFFIX);
    const std::filesystem::path aside = sibling(app_dir, ROLLBACK_SUFFIX);
    // An aside left by an interrupted rollback is the bundle that was current then; the kept
    // bundle is still in place, so going back again supersedes it.
    remove_quietly(aside);
    clear_leftover(aside, rename);

    try {
        // Moved aside as it stands, a link (dangling or not) as the link it is.
        const bool moved_aside = entry_exists(app_dir);
        if (moved_aside) rename(app_dir, aside);
        // Only a bundle this rollback moved aside is ever moved back: whatever the removal
        // left at the aside name was never the live install.
        try {
            rename(previous, app_dir);
        } catch (const std::system_error&) {
            if (moved_aside && entry_exists(aside) && !entry_exists(app_dir)) {
                rename(aside, app_dir);
            }
            throw;
        }
    } catch (const std::system_error& error) {
        errors::detail::throw_with_cause("could not go back to " + version +
                                         " — nothing was changed (" + os_reason(error) + ")");
    }

    // The bundle that was current is deleted for good; nothing may stay at the aside name that
    // would fail the next rollback's first rename.
    remove_quietly(aside);
    clear_leftover(aside, rename);

    // A floor left above the restored version would refuse every ordinary update from here;
    // the bundle is already back, so failing to lower it is no reason to report a failure.
    try {
        floor::set_floor(product_key(spelled, options.product), version);
    } catch (...) {
    }
    return version;
}

}  // namespace detail
}  // namespace updater::update
