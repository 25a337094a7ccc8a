// Carries an unchanged file from the live install into staging, so that an update downloads
// only what changed. The copy keeps the file's permission bits, access and modification times
// and, where the system has them, the file flags that a user may set and that describe a choice
// rather than how the file is stored (never owner or group), and its content is not
// hashed again: the plan has just compared it. Reads in bounded pieces, so a large file costs no
// more memory than a small one. Safe on several threads at once for different files.
#pragma once

#include <cstddef>
#include <filesystem>

#include "updater/update/staging_tree.h"

namespace updater::update::detail {

inline constexpr std::size_t COPY_PIECE_BYTES = 1 << 20;

// Copies the file at `from` (a link there is followed, as the plan followed it) to a new file at
// `to`, made only once `from` is open. Returns false, having created nothing, when `from` counts
// as absent (missing, a non-directory on the way, a loop of links). Refuses anything at `from`
// that is not a regular file, such as a directory, a pipe or a device, with a file-system error
// before reading from it: reading a pipe or a device could wait or run for ever. Every other
// failure is the file-system error naming the file concerned.
bool copy_live_file(const std::filesystem::path& from, const StagedSlot& to);

}  // namespace updater::update::detail
