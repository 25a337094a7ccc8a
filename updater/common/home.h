// The user's home folder, as every per-user folder of the system finds it: HOME when it is set
// and not empty, else the running account's home in the user database. Nothing is cached; each
// call reads the environment and the database afresh.
#pragma once

#include <filesystem>

namespace updater::common {

// Throws std::system_error "no home directory for the running account" when neither names a
// folder (no HOME, and no account entry or one with an empty home).
std::filesystem::path home_dir();

}  // namespace updater::common
