#include "updater/update/markers.h"

#include <algorithm>
#include <iterator>
#include <system_error>
#include <vector>

#include "updater/common/digest.h"
#include "updater/common/files.h"
#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/floor/floor.h"
#include "updater/version/version.h"

namespace updater::update {

using common::path_exists;
using common::read_regular_file;
using common::sha256_bytes;
using common::write_file;
using errors::UpdateError;
using floor::raise_floor;
using floor::set_floor;
using manifest::Manifest;
namespace detail {
namespace {

constexpr std::string_view kMarkerNames[] = {BUNDLE_MARKER, RUNTIME_MARKER, MANIFEST_COPY};

}  // namespace

void write_markers(const std::filesystem::path& directory, const Manifest& m,
                   const WriteMarkersOptions& options) {
    const auto write = options.exclusive ? common::write_new_file : common::write_file;
    try {
        write(directory / BUNDLE_MARKER, m.version());
        write(directory / RUNTIME_MARKER, m.runtime_version());
    } catch (const std::system_error&) {
        // Only the nothing-to-change path is best effort: a staged bundle without its
        // version marker would read as not installed and leave the gate nothing to compare.
        if (options.best_effort) return;
        errors::detail::throw_with_cause(
            "the update could not record its version and was not applied");
    }
    if (options.manifest_text && !options.manifest_text->empty()) {
        try {
            write(directory / MANIFEST_COPY, text::replace_invalid_utf8(*options.manifest_text));
        } catch (const std::system_error&) {
            // Nothing in the system reads the copy.
        }
    }
}

bool names_a_marker(std::string_view rel) {
    const std::vector<std::string_view> parts = text::path_components(rel);
    if (parts.size() != 1) return false;
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    const auto same_letters = [&](std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [&](char x, char y) { return lower(x) == lower(y); });
    };
    return std::any_of(std::begin(kMarkerNames), std::end(kMarkerNames),
                       [&](std::string_view name) { return same_letters(parts[0], name); });
}

std::optional<std::string> read_marker(const std::filesystem::path& app_dir,
                                       std::string_view name) {
    const std::filesystem::path path = app_dir / name;
    if (!path_exists(path)) return std::nullopt;
    // Anything in the live install may have been replaced: a named pipe there must not hold
    // the plan (and the install lock) for ever, nor a link to a device fill the memory.
    std::optional<std::string> bytes;
    try {
        bytes = read_regular_file(path, MARKER_MAX_BYTES);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    if (!bytes) return std::nullopt;
    // Read leniently: the leading numbers of a damaged marker still gate downgrades, where
    // a refusal would block every update until someone repaired the file.
    const std::u32string decoded = text::decode_utf8_lenient(*bytes);
    const std::u32string_view trimmed = text::trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    return text::replace_invalid_utf8(text::encode_utf8(trimmed));
}

std::string product_key(const std::filesystem::path& app_dir,
                        const std::optional<std::string>& product) {
    if (product && !product->empty()) return *product;
    // An empty path names the working directory here as it does for every other use of
    // `app_dir`; hashed as written it would give every such install one shared key.
    const std::filesystem::path given = app_dir.empty() ? std::filesystem::path(".") : app_dir;
    std::string resolved;
    try {
        const std::filesystem::path path =
            std::filesystem::weakly_canonical(std::filesystem::absolute(given));
        resolved = common::without_trailing_separators(path.native());
    } catch (const std::system_error&) {
        resolved = given.native();
    }
    return "path:" + sha256_bytes(resolved).substr(0, 16);
}

void record_floor(const std::filesystem::path& app_dir, const Manifest& m,
                  const std::optional<std::string>& product, bool allow_downgrade) {
    const std::string key = product_key(app_dir, product);
    try {
        if (allow_downgrade) {
            // A floor left above a requested downgrade would refuse every later update.
            set_floor(key, m.version());
        } else {
            raise_floor(key, m.version(), {.is_older = version::is_older});
        }
    } catch (const UpdateError&) {
        // The bundle is in place; failing now would invite a retry with nothing to do,
        // and the bundle marker still gates downgrades.
    }
}

}  // namespace detail

void write_markers_only(const std::filesystem::path& app_dir, const Manifest& m,
                        const MarkerOptions& options) {
    detail::write_markers(app_dir, m,
                          {.best_effort = true, .manifest_text = options.manifest_text});
}

}  // namespace updater::update
