// The one order of versions that every newer-or-older decision of the update engine uses:
// the downgrade gate, the version floor and the minimum-safe test. A version is read as the
// numbers that lead its dot-separated parts plus a flag for a pre-release tag; tags, build
// metadata and a leading "v" are never compared. Reading never fails on any text, numbers
// of any length compare by value, and nothing here keeps state, so every function may be
// called from any thread.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/manifest/manifest.h"

namespace updater::version {

// True when `candidate` ranks strictly below `installed`.
bool is_older(std::string_view candidate, std::string_view installed);

// The newest of the values that are present and not empty; on a tie the earlier one, with
// its own spelling.
std::optional<std::string> highest(std::initializer_list<std::optional<std::string_view>> versions);

// True when `installed` ranks below the manifest's `min_safe` while the manifest's own
// version clears it: only then is there somewhere safe to update to.
bool is_unsafe(std::optional<std::string_view> installed, const manifest::Manifest& m);

namespace detail {

struct VersionParts {
    // Each number as decimal ASCII digits without leading zeros ("0" for zero), so that
    // numbers of any length keep their exact value. Never empty.
    std::vector<std::string> numbers;
    bool tagged = false;

    friend bool operator==(const VersionParts&, const VersionParts&) = default;
};

// `version` is UTF-8; bytes that are not read as U+FFFD.
VersionParts version_parts(std::string_view version);

}  // namespace detail
}  // namespace updater::version
