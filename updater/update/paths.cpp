#include "updater/update/paths.h"

#include <algorithm>
#include <string>
#include <vector>

#include "updater/common/text.h"
#include "updater/errors/errors.h"

namespace updater::update::detail {

using errors::UpdateError;
namespace {

constexpr const char* kOutsideApp =
    "this update tried to write outside the app and was not applied";

using Components = std::vector<std::string>;

// Lexical normalisation of an absolute path, links not resolved: repeated separators and
// "." dropped, each ".." removes the component before it ("/.." stays "/").
Components normal_components(const std::filesystem::path& absolute) {
    Components out;
    for (const std::string_view part : text::path_components(absolute.native())) {
        if (part == "..") {
            if (!out.empty()) out.pop_back();
        } else {
            out.emplace_back(part);
        }
    }
    return out;
}

std::filesystem::path join(const Components& components) {
    std::string text;
    for (const std::string& part : components) text += "/" + part;
    return text.empty() ? std::filesystem::path("/") : std::filesystem::path(text);
}

}  // namespace

std::filesystem::path safe_relpath(const std::filesystem::path& app_dir, std::string_view rel) {
    const std::u32string decoded = text::decode_utf8_lenient(rel);
    if (rel.empty() || text::trim(decoded).size() != decoded.size())
        throw UpdateError(INVALID_PATH);
    // A NUL would end the name early at the system call, so the file written would not be
    // the one that was checked.
    if (rel.find_first_of(std::string_view("\\:\0", 3)) != std::string_view::npos) {
        throw UpdateError(INVALID_PATH);
    }
    if (rel.front() == '/') throw UpdateError(INVALID_PATH);

    Components rel_parts;
    for (const std::string_view part : text::path_components(rel)) {
        // Refused even where it would stay inside: no path needs to climb.
        if (part == "..") throw UpdateError(INVALID_PATH);
        rel_parts.emplace_back(part);
    }

    const std::filesystem::path absolute =
        app_dir.is_absolute() ? app_dir : std::filesystem::current_path() / app_dir;
    const Components base = normal_components(absolute);
    Components dest = base;
    dest.insert(dest.end(), rel_parts.begin(), rel_parts.end());
    const Components checked = normal_components(join(dest));

    // The rules above already keep every accepted path inside; this stays as the final
    // guarantee should they ever be loosened.
    if (checked.size() < base.size() || !std::equal(base.begin(), base.end(), checked.begin())) {
        throw UpdateError(kOutsideApp);
    }
    return join(checked);
}

}  // namespace updater::update::detail
