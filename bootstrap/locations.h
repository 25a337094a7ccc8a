// Where the bootstrapper keeps its state: the state root (the hub package's data directory
// unless a caller names another folder), the hub directory inside it and the two entries an
// installed hub may provide. No path is resolved through links or made canonical. Only the
// data directory is ever created here; a given root is taken as it is, never created.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ostrel::bootstrap {

inline constexpr std::string_view HUB_DIR_NAME = "hub";
// The executable of an installed hub bundle, relative to the hub directory.
inline constexpr std::string_view HUB_ENTRY = "OstrelHub.app/Contents/MacOS/OstrelHub";
// The entry script of a development hub (a source tree), relative to the hub directory.
inline constexpr std::string_view HUB_ENTRY_DEV = "run.py";
inline constexpr std::string_view LOCK_FILE = ".hub-install.lock";
inline constexpr std::string_view FAILURE_FILE = ".hub-update-failed";

// A state root given by the caller, or nullopt for the data directory.
using Root = std::optional<std::filesystem::path>;

// `root` unchanged when given, else the data directory (created, restricted to its owner).
std::filesystem::path state_root(const Root& root = std::nullopt);
std::filesystem::path hub_dir(const Root& root = std::nullopt);
std::filesystem::path lock_path(const Root& root = std::nullopt);
std::filesystem::path failure_path(const Root& root = std::nullopt);

// The first of HUB_ENTRY and HUB_ENTRY_DEV that exists in the hub directory (links followed;
// what it is and whether it runs is not looked at), or nullopt. A missing hub directory or
// root is no error; any other failure of the test is the file system's error.
std::optional<std::filesystem::path> installed_entry(const Root& root = std::nullopt);

}  // namespace ostrel::bootstrap
