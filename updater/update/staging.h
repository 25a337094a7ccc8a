// The staging directories beside an application directory: where a new bundle is assembled
// before the swap renames it into place. Each is made fresh under a random name that did not
// exist, owner-only; one left behind by a process that ended is removed by a later update once
// it is six hours old. Nothing here touches the application directory itself, even one named
// like staging. Runs on the caller's thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace updater::update::detail {

inline constexpr std::string_view STAGING_PREFIX = ".ostrel-update-";
inline constexpr std::chrono::seconds STAGING_TTL_SECONDS{21600};
// How many fresh names are tried before giving up on clashes.
inline constexpr std::size_t STAGING_ATTEMPTS = 100;

// Eight characters drawn from a-z, 0-9 and "_" by the system's random source.
std::string random_staging_suffix();

using SuffixFn = std::function<std::string()>;

// Creates `parent`/STAGING_PREFIX + suffix with mode 0700 (less the umask) and returns it. The
// directory is made by one mkdir, so a name that exists (of any type) is never reused: that
// clash takes another name. Raises the file-system error of mkdir, or EEXIST once
// STAGING_ATTEMPTS names have all clashed.
std::filesystem::path make_staging_dir(const std::filesystem::path& parent,
                                       const SuffixFn& suffix = random_staging_suffix);

// Whether `name` has exactly the form a staging directory's name has: the prefix and eight
// characters of the suffix alphabet.
bool is_staging_name(std::string_view name);

// Removes every directory directly in `parent` whose name is a staging name and whose
// modification time lies STAGING_TTL_SECONDS or more before `now`; a link to such a directory
// counts as one, but the removal never follows a link, so it removes neither the link nor its
// target. Anything else of that name, a plain file included, stays, and so does the
// application directory `app_dir` (in `parent`) however it is named, also when it is reached
// there through a link. The names formed from it by a suffix are never staging names, since
// every suffix begins with a dot. Never raises a file-system error: an entry that cannot be
// examined is skipped, a parent that cannot be listed ends the sweep. Each tree is taken under a
// fresh staging name before it is emptied, so that an update still filling it, which would
// rename it into place, fails instead of installing a tree that is being emptied.
void sweep_abandoned_staging(const std::filesystem::path& parent,
                             const std::filesystem::path& app_dir,
                             std::chrono::system_clock::time_point now);

}  // namespace updater::update::detail
