#include "updater/update/plan.h"

#include "updater/common/digest.h"
#include "updater/common/files.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/floor/floor.h"
#include "updater/update/markers.h"
#include "updater/update/paths.h"
#include "updater/version/version.h"

namespace updater::update {

using errors::UpdateError;
using floor::read_floor;
using manifest::FileEntry;
using manifest::Manifest;

UpdatePlan plan(const Manifest& m, const std::filesystem::path& app_dir,
                const PlanOptions& options) {
    // Every path first, in both modes: a bad manifest is refused before a marker is read
    // or a byte is hashed.
    for (const FileEntry& entry : m.files()) {
        detail::safe_relpath(app_dir, entry.path());
        // The marker written after the files would replace such a file, and the install would
        // never read as up to date again.
        if (detail::names_a_marker(entry.path())) throw UpdateError(detail::INVALID_PATH);
    }

    const std::optional<std::string> installed = detail::read_marker(app_dir, BUNDLE_MARKER);
    const std::optional<std::string> floor =
        read_floor(detail::product_key(app_dir, options.product));
    const std::optional<std::string> baseline = version::highest({installed, floor});
    if (baseline && !options.allow_downgrade && version::is_older(m.version(), *baseline)) {
        // Nothing keeps a NUL out of a marker, the floor file or a signed version.
        throw UpdateError("this update (" + text::for_message(m.version()) +
                          ") is older than what's installed (" + text::for_message(*baseline) +
                          ") and was not applied");
    }

    const std::optional<std::string> current_runtime = detail::read_marker(app_dir, RUNTIME_MARKER);
    const bool runtime_changed = current_runtime != m.runtime_version();

    if (!m.bundle().empty()) {
        // One directory test and the markers decide; an archive is never hashed.
        const bool installed_ok =
            common::is_existing_dir(app_dir / m.bundle()) && installed == m.version();
        return UpdatePlan({installed, m.version(),
                           installed_ok ? std::vector<FileEntry>{} : m.files(), runtime_changed});
    }

    std::vector<FileEntry> changed;
    for (const FileEntry& entry : m.files()) {
        const std::filesystem::path dest = detail::safe_relpath(app_dir, entry.path());
        // What is not a regular file here (a directory, a named pipe, a device) is never read:
        // it counts as changed, and the update puts the listed file in its place.
        if (!common::path_exists(dest) || common::sha256_regular_file(dest) != entry.sha256()) {
            changed.push_back(entry);
        }
    }
    return UpdatePlan({detail::read_marker(app_dir, BUNDLE_MARKER), m.version(), std::move(changed),
                       runtime_changed});
}

}  // namespace updater::update
