#include "updater/common/home.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <system_error>
#include <vector>

namespace updater::common {

std::filesystem::path home_dir() {
    // An empty HOME names no folder; taken as given, it would put every per-user folder in
    // whatever folder the program happens to start in.
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    const long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    int err = 0;
    // An account record larger than this names no home; without a bound, a user database that
    // kept answering ERANGE would take every byte of memory.
    constexpr std::size_t kMaxRecordBytes = 1 << 20;
    for (;;) {
        err = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (err != ERANGE || buffer.size() >= kMaxRecordBytes) break;
        buffer.resize(std::min(buffer.size() * 2, kMaxRecordBytes));
    }
    if (found == nullptr || entry.pw_dir == nullptr || *entry.pw_dir == '\0') {
        throw std::system_error(found == nullptr && err != 0 ? err : ENOENT, std::system_category(),
                                "no home directory for the running account");
    }
    return entry.pw_dir;
}

}  // namespace updater::common
