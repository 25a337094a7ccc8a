// Where the hub package keeps its per-user files. Every call resolves the folders afresh from
// the environment and the user database and creates what it returns; nothing is cached.
// Nothing here prints, and nothing but the creation steps below touches the disk.
#pragma once

#include <filesystem>
#include <string_view>

namespace ostrel::hub {

inline constexpr std::string_view VERSION = "0.2.18";

// ~/Library/Application Support/OstrelVandrel, made with its missing parents and restricted
// to its owner (mode 0700) on every call; a failure to restrict it is ignored, a failure to
// create it is the file system's error. Throws std::runtime_error "Could not determine home
// directory." when neither HOME (an empty one names none) nor the user database names one.
std::filesystem::path data_dir();

// The data directory's "apps" folder, made with its missing parents (ordinary permissions).
std::filesystem::path apps_root();

namespace detail {

// HOME when set and not empty, else the running account's home directory in the user database.
std::filesystem::path home_dir();

}  // namespace detail
}  // namespace ostrel::hub
