/*
 * Builds the clause by probing the error's dynamic type: fragments collect in order, and the
 * fallbacks run only when none was found.
 */
#include "updater/update/os_reason.h"

#include <filesystem>
#include <system_error>
#include <vector>

namespace updater::update::detail {

std::string os_reason(const std::exception& error) {
    std::vector<std::string> parts;
    if (const auto* system = dynamic_cast<const std::system_error*>(&error)) {
        // A zero code drops only the number; its message can still be added below.
        if (system->code().value() != 0)
            parts.push_back("errno " + std::to_string(system->code().value()));
        if (std::string words = system->code().message(); !words.empty())
            parts.push_back(std::move(words));
    }
    // A filesystem_error is also a system_error, so both blocks run: a rename from a to b failing
    // with 13 gives "errno 13; Permission denied; b" on Linux.
    if (const auto* fs = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        const std::filesystem::path& file = fs->path2().empty() ? fs->path1() : fs->path2();
        if (!file.empty()) parts.push_back(file.string());
    }
    if (parts.empty()) {
        if (*error.what() != '\0') return error.what();
        // Tested before its base class, which would match it too.
        if (dynamic_cast<const std::filesystem::filesystem_error*>(&error))
            return "filesystem_error";
        if (dynamic_cast<const std::system_error*>(&error)) return "system_error";
        return "exception";
    }
    std::string reason = parts.front();
    for (std::size_t i = 1; i < parts.size(); ++i) reason += "; " + parts[i];
    return reason;
}

}  // namespace updater::update::detail
