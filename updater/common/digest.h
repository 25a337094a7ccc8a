// SHA-256 digests in the one form the system uses: 64 lowercase hexadecimal digits. Keeps no
// state between calls; safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace updater::common {

// Files are hashed in reads of this size, so a large file needs only a bounded buffer.
inline constexpr std::size_t HASH_READ_BYTES = 1 << 20;

std::string sha256_bytes(std::string_view data);

// Raises the file-system error unchanged (missing, unreadable, a directory).
std::string sha256_file(const std::filesystem::path& path);

// The digest of `path` when it is a regular file (links followed); nullopt when it is anything
// else (a directory, a named pipe, a device), which is never read (see open_regular_file).
// Other failures are raised as the file-system error.
std::optional<std::string> sha256_regular_file(const std::filesystem::path& path);

}  // namespace updater::common
