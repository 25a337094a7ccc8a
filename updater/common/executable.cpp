/*
 * Asks the system for the running program's path, through the dynamic loader on macOS and the
 * /proc link elsewhere.
 */
#include "updater/common/executable.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <string>
#include <system_error>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace updater::common {

std::filesystem::path executable_path() {
#ifdef __APPLE__
    std::uint32_t size = 0;
    // With no room offered, this call only stores the size needed, terminator included.
    _NSGetExecutablePath(nullptr, &size);
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        throw std::system_error(ENAMETOOLONG, std::system_category(), "executable path");
    }
    buffer.resize(buffer.find('\0'));
    return buffer;
#else
    std::string buffer(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) throw std::system_error(errno, std::system_category(), "/proc/self/exe");
    // readlink adds no terminator, so its count alone marks where the path ends.
    buffer.resize(static_cast<std::size_t>(n));
    return buffer;
#endif
}

}  // namespace updater::common
