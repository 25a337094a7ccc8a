/*
 * Versions are ranked by turning each text into a list of digit strings plus a tag flag, then
 * comparing the lists number by number from the left. The tag flag counts only when all numbers
 * tie. Picking the newest value and the minimum-safe test both go through that same comparison, so
 * a change to the parsing shifts their answers too.
 */
#include "updater/version/version.h"

#include <algorithm>

#include "updater/common/text.h"

namespace updater::version {

using manifest::Manifest;
namespace {

// Numbers are digit strings without leading zeros, so a longer one is the larger.
int compare_numbers(std::string_view a, std::string_view b) {
    // Length decides first: "10" beats "9", which a plain text comparison would get backwards.
    // Equal lengths make text order match numeric order.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

}  // namespace

namespace detail {

VersionParts version_parts(std::string_view version) {
    // Must outlive the loop below, since the trimmed text and each part are views into it.
    const std::u32string decoded = text::decode_utf8_lenient(version);
    std::u32string_view rest = text::trim(decoded);
    if (!rest.empty() && (rest.front() == U'v' || rest.front() == U'V')) rest.remove_prefix(1);
    rest = rest.substr(0, rest.find(U'+'));

    VersionParts parts;
    for (;;) {
        const std::size_t dot = rest.find(U'.');
        const std::u32string_view part = rest.substr(0, dot);
        std::string digits;
        std::size_t run = 0;
        for (; run < part.size(); ++run) {
            const std::optional<int> value = text::digit_value(part[run]);
            if (!value) break;
            // Zeros are dropped until a nonzero digit is stored, so "007" becomes "7"; an all-zero
            // or empty part ends up empty and is stored as "0".
            if (!digits.empty() || *value != 0) digits.push_back(static_cast<char>('0' + *value));
        }
        parts.numbers.push_back(digits.empty() ? std::string("0") : std::move(digits));
        if (run != part.size()) {
            // The tag begins in this part; whatever follows belongs to it.
            parts.tagged = true;
            // "1.2-rc.3" therefore yields 1 and 2, tagged; the 3 is never read.
            break;
        }
        if (dot == std::u32string_view::npos) break;
        rest.remove_prefix(dot + 1);
    }
    return parts;
}

}  // namespace detail

bool is_older(std::string_view candidate, std::string_view installed) {
    const detail::VersionParts a = detail::version_parts(candidate);
    const detail::VersionParts b = detail::version_parts(installed);
    const std::size_t n = std::max(a.numbers.size(), b.numbers.size());
    constexpr std::string_view kPadding = "0";
    for (std::size_t i = 0; i < n; ++i) {
        // Missing numbers count as zero, so "1.2" and "1.2.0" tie.
        const std::string_view x = i < a.numbers.size() ? std::string_view(a.numbers[i]) : kPadding;
        const std::string_view y = i < b.numbers.size() ? std::string_view(b.numbers[i]) : kPadding;
        if (const int order = compare_numbers(x, y); order != 0) return order < 0;
    }
    // A pre-release ranks below its release, or a signed release candidate could replace
    // the release it precedes.
    return a.tagged && !b.tagged;
}

std::optional<std::string> highest(
    std::initializer_list<std::optional<std::string_view>> versions) {
    std::optional<std::string_view> best;
    for (const std::optional<std::string_view>& version : versions) {
        if (!version || version->empty()) continue;
        if (!best || is_older(*best, *version)) best = version;
    }
    if (!best) return std::nullopt;
    return std::string(*best);
}

bool is_unsafe(std::optional<std::string_view> installed, const Manifest& m) {
    if (m.min_safe().empty() || !installed || installed->empty()) return false;
    // With a minimum of 1.4 and 1.2 installed, a manifest at 1.4 gives true, one at 1.3 false.
    return is_older(*installed, m.min_safe()) && !is_older(m.version(), m.min_safe());
}

}  // namespace updater::version
