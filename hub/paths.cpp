#include "hub/paths.h"

#include <sys/stat.h>

#include <stdexcept>
#include <system_error>

#include "updater/common/home.h"

namespace ostrel::hub {
namespace fs = std::filesystem;

namespace detail {

fs::path home_dir() {
    try {
        return updater::common::home_dir();
    } catch (const std::system_error&) {
        throw std::runtime_error("Could not determine home directory.");
    }
}

}  // namespace detail

fs::path data_dir() {
    fs::path dir = detail::home_dir() / "Library" / "Application Support" / "OstrelVandrel";
    fs::create_directories(dir);
    // Another account must not read the install lock, the failure note or the hub; only this
    // folder is restricted, the user's own parents are left as they are.
    ::chmod(dir.c_str(), 0700);
    return dir;
}

fs::path apps_root() {
    fs::path dir = data_dir() / "apps";
    fs::create_directories(dir);
    return dir;
}

}  // namespace ostrel::hub
