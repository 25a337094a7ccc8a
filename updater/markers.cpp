#include "updater/markers.h"

#include "updater/digest.h"
#include "updater/errors.h"
#include "updater/files.h"
#include "updater/floor.h"
#include "updater/text.h"
#include "updater/version.h"

#include <system_error>

namespace updater {
namespace detail {

std::string replace_invalid_utf8(std::string_view bytes) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<char>(lead));
            ++i;
            continue;
        }
        // Length and range of the second byte of each well-formed sequence (Unicode table
        // 3-7); anything else ends the sequence where it breaks.
        std::size_t length = 0;
        unsigned char low = 0x80, high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0) low = 0xA0;
            if (lead == 0xED) high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0) low = 0x90;
            if (lead == 0xF4) high = 0x8F;
        }
        std::size_t good = 1;
        while (length != 0 && good < length && i + good < bytes.size()) {
            const auto next = static_cast<unsigned char>(bytes[i + good]);
            const bool in_range =
                good == 1 ? next >= low && next <= high : next >= 0x80 && next <= 0xBF;
            if (!in_range) break;
            ++good;
        }
        if (length != 0 && good == length) {
            out.append(bytes.substr(i, length));
        } else {
            out.append(kReplacement);
        }
        i += good;
    }
    return out;
}

void write_markers(const std::filesystem::path& directory, const Manifest& m,
                   const WriteMarkersOptions& options) {
    try {
        write_file(directory / BUNDLE_MARKER, m.version);
        write_file(directory / RUNTIME_MARKER, m.runtime_version);
    } catch (const std::system_error&) {
        // Only the nothing-to-change path is best effort: a staged bundle without its
        // version marker would read as not installed and leave the gate nothing to compare.
        if (options.best_effort) return;
        throw_with_cause("the update could not record its version and was not applied");
    }
    if (options.manifest_text && !options.manifest_text->empty()) {
        try {
            write_file(directory / MANIFEST_COPY, replace_invalid_utf8(*options.manifest_text));
        } catch (const std::system_error&) {
            // Nothing in the system reads the copy.
        }
    }
}

std::optional<std::string> read_marker(const std::filesystem::path& app_dir,
                                       std::string_view name) {
    const std::filesystem::path path = app_dir / name;
    if (!path_exists(path)) return std::nullopt;
    std::string bytes;
    try {
        bytes = read_file(path);
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // Read leniently: the leading numbers of a damaged marker still gate downgrades, where
    // a refusal would block every update until someone repaired the file.
    const std::u32string decoded = text::decode_utf8_lenient(bytes);
    const std::u32string_view trimmed = text::trim(decoded);
    if (trimmed.empty()) return std::nullopt;
    return replace_invalid_utf8(text::encode_utf8(trimmed));
}

std::string product_key(const std::filesystem::path& app_dir,
                        const std::optional<std::string>& product) {
    if (product && !product->empty()) return *product;
    // An empty path names the working directory here as it does for every other use of
    // `app_dir`; hashed as written it would give every such install one shared key.
    const std::filesystem::path given = app_dir.empty() ? std::filesystem::path(".") : app_dir;
    std::string resolved;
    try {
        std::filesystem::path path =
            std::filesystem::weakly_canonical(std::filesystem::absolute(given));
        resolved = path.native();
        while (resolved.size() > 1 && resolved.back() == '/') resolved.pop_back();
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
            set_floor(key, m.version);
        } else {
            raise_floor(key, m.version, {.is_older = is_older});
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

}  // namespace updater
