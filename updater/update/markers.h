// What an installed application directory records about itself (the bundle's version, its
// runtime's version and optionally the manifest document it came from) and the key under
// which its version floor is kept. Markers are small files written whole in place; a write
// never follows a symbolic link standing at a marker's name, so a link planted in the live
// install cannot redirect it outside, and neither a read nor a write waits on a named pipe
// planted there. Runs on the caller's thread and takes no lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "updater/manifest/manifest.h"

namespace updater::update {

inline constexpr std::string_view BUNDLE_MARKER = ".ostrel-bundle-version";
inline constexpr std::string_view RUNTIME_MARKER = ".ostrel-runtime-version";
inline constexpr std::string_view MANIFEST_COPY = ".ostrel-manifest.json";

struct MarkerOptions {
    // The manifest document as received. Valid UTF-8 is kept byte for byte; each invalid
    // sequence becomes U+FFFD. nullopt and empty both mean no copy is written (nor removed).
    std::optional<std::string> manifest_text = std::nullopt;
};

// Rewrites the markers (and the copy) of `app_dir` and nothing else: no floor, no check
// that the files match `m`. Best effort: a directory that cannot be written is left as is.
void write_markers_only(const std::filesystem::path& app_dir, const manifest::Manifest& m,
                        const MarkerOptions& options = {});

namespace detail {

struct WriteMarkersOptions {
    // Swallow a file-system error of a marker instead of raising UpdateError.
    bool best_effort = false;
    // The directory was just made (staging): a name there that is already taken, by a file
    // that the file system takes for the same name, is refused rather than overwritten.
    bool exclusive = false;
    std::optional<std::string> manifest_text = std::nullopt;
};

void write_markers(const std::filesystem::path& directory, const manifest::Manifest& m,
                   const WriteMarkersOptions& options = {});

// A marker holds one version; a longer file was not written as one.
inline constexpr std::size_t MARKER_MAX_BYTES = 4096;

// The marker's text without surrounding white space, or nullopt when it is missing, blank
// or unreadable; anything but a regular file of at most MARKER_MAX_BYTES bytes is unreadable
// and never read. Bytes that are not UTF-8 read as U+FFFD. An error of the existence test
// other than absence is raised.
std::optional<std::string> read_marker(const std::filesystem::path& app_dir, std::string_view name);

// Whether the manifest path `rel` names one of the files above at the top of the directory,
// in any case of its letters: on a file system that ignores case (the default on macOS) that
// is the same file, which the marker would overwrite, so that the install never read as the
// release it is.
bool names_a_marker(std::string_view rel);

// `product` when not empty, else "path:" and 16 hex digits of the resolved directory.
std::string product_key(const std::filesystem::path& app_dir,
                        const std::optional<std::string>& product);

// Records the floor after an install; an UpdateError of the floor store is ignored, since
// the bundle is already in place.
void record_floor(const std::filesystem::path& app_dir, const manifest::Manifest& m,
                  const std::optional<std::string>& product, bool allow_downgrade);

}  // namespace detail
}  // namespace updater::update
