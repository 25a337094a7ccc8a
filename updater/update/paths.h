// Turns a manifest's file path into a destination inside a given directory, or refuses the
// update. A signature proves a manifest authentic, not its paths sane, so this is the last
// structural check that an update only ever writes inside the application's own directory.
// It touches nothing on disk (only the working directory is read, for a relative base).
#pragma once

#include <filesystem>
#include <string_view>

namespace updater::update::detail {

inline constexpr const char* INVALID_PATH =
    "this update lists an invalid file path and was not applied";

// The absolute, lexically normalised destination of `rel` inside `app_dir`. Throws
// UpdateError without a cause for an empty path, surrounding white space, a backslash, a
// colon, a NUL byte, an absolute path or a ".." component.
std::filesystem::path safe_relpath(const std::filesystem::path& app_dir, std::string_view rel);

}  // namespace updater::update::detail
