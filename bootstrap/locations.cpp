/*
 * Builds paths by appending fixed names to state_root's result, which asks hub::data_dir anew on
 * each call without a root.
 */
#include "bootstrap/locations.h"

#include "hub/paths.h"
#include "updater/common/files.h"

namespace ostrel::bootstrap {
namespace fs = std::filesystem;

// An empty path still counts as given: hub_dir then yields the relative "hub".
fs::path state_root(const Root& root) { return root ? *root : hub::data_dir(); }

fs::path hub_dir(const Root& root) { return state_root(root) / HUB_DIR_NAME; }

fs::path lock_path(const Root& root) { return state_root(root) / LOCK_FILE; }

fs::path failure_path(const Root& root) { return state_root(root) / FAILURE_FILE; }

std::optional<fs::path> installed_entry(const Root& root) {
    // Order matters: with both present, the bundle's executable wins over run.py.
    for (const std::string_view name : {HUB_ENTRY, HUB_ENTRY_DEV}) {
        fs::path entry = hub_dir(root) / name;
        if (updater::common::path_exists(entry)) return entry;
    }
    return std::nullopt;
}

}  // namespace ostrel::bootstrap
