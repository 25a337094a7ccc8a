/*
 * Reads the worker setting from the environment and, as a separate step, parses such text into a
 * thread count. An absent setting gives the default and malformed text raises invalid_argument. A
 * well-formed number is held between 1 and the largest size_t.
 */
#include "updater/update/workers.h"

#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <string>

#include "updater/common/text.h"

namespace updater::update::detail {
namespace {

[[noreturn]] void not_an_integer(std::string_view setting) {
    throw std::invalid_argument(std::string(WORKERS_ENV) + " is not an integer: '" +
                                text::replace_invalid_utf8(setting) + "'");
}

}  // namespace

std::size_t worker_count(std::optional<std::string_view> setting) {
    if (!setting) return DEFAULT_WORKERS;
    std::u32string decoded;
    try {
        decoded = text::decode_utf8(*setting);
    } catch (const text::DecodeError&) {
        not_an_integer(*setting);
    }
    std::u32string_view digits = text::trim(decoded);
    bool negative = false;
    if (!digits.empty() && (digits.front() == U'+' || digits.front() == U'-')) {
        negative = digits.front() == U'-';
        digits.remove_prefix(1);
    }
    constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
    std::size_t value = 0;
    // An underscore is allowed only between two digits: never first, last or doubled.
    bool after_digit = false;
    for (const char32_t c : digits) {
        if (c == U'_') {
            if (!after_digit) not_an_integer(*setting);
            after_digit = false;
            continue;
        }
        const std::optional<int> digit = text::digit_value(c);
        if (!digit) not_an_integer(*setting);
        const auto d = static_cast<std::size_t>(*digit);
        // Tested before multiplying, so a number too large stays at kMax instead of wrapping;
        // "1_6" goes to 1, then 16.
        value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
        after_digit = true;
    }
    // Catches an empty setting, a lone sign and a trailing underscore, as in "4_".
    if (!after_digit) not_an_integer(*setting);
    // Both "-4" and "0" give 1, not an error.
    if (negative || value == 0) return 1;
    return value;
}

std::optional<std::string_view> workers_setting() {
    const char* value = std::getenv(std::string(WORKERS_ENV).c_str());
    if (value == nullptr) return std::nullopt;
    // The view points into the environment's own storage, so it holds only until the variable is
    // changed.
    return std::string_view(value);
}

}  // namespace updater::update::detail
