// Where this process's executable lies, for files shipped beside it (the CA bundle, the
// development script runner).
#pragma once

#include <filesystem>

namespace updater::common {

// The executable as the system reports it: on macOS the path it was started by, links left
// unresolved; on Linux the kernel's resolved path. Throws std::system_error when the system
// cannot say.
std::filesystem::path executable_path();

}  // namespace updater::common
