#include "hub/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace ostrel::hub {
namespace fs = std::filesystem;

namespace detail {

fs::path home_dir() {
    // An empty HOME names no folder; taken as it is, it would put the data directory in
    // whatever folder the program happens to start in.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A bounded number of growths: an account record larger than 16 MiB is no home directory.
    for (int growths = 0; growths < 10; ++growths) {
        const int err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (err != ERANGE) break;
        buffer.resize(buffer.size() * 2);
    }
    if (found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
        throw std::runtime_error("Could not determine home directory.");
    }
    return entry.pw_dir;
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
