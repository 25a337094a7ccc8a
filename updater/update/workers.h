// How many file tasks a per-file update runs at once: the OSTREL_UPDATE_WORKERS setting, read
// as a base-10 integer the way a user would write it. Reads nothing itself; the caller hands in
// the setting when an update is applied, so that the environment is never read at start-up.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace updater::update::detail {

inline constexpr std::string_view WORKERS_ENV = "OSTREL_UPDATE_WORKERS";
inline constexpr std::size_t DEFAULT_WORKERS = 8;

// The worker count for `setting` (nullopt when the variable is unset): at least 1, no upper
// bound (a value beyond the size type's range counts as its largest value). The text (UTF-8)
// may carry surrounding white space and a sign; its digits may be any Unicode decimal digits,
// with single underscores between them. Anything else, the empty text included, throws
// std::invalid_argument, which is deliberately not an UpdateError.
std::size_t worker_count(std::optional<std::string_view> setting);

// The setting as the process environment holds it now.
std::optional<std::string_view> workers_setting();

}  // namespace updater::update::detail
