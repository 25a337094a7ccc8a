// The text form and the hash that the library's read-only records share, so that every record
// prints and hashes the same way. Pure; safe from any thread.
#pragma once

#include <cstddef>
#include <ostream>
#include <string_view>

namespace updater::common {

// `s` between single quotes, with a quote or a backslash inside escaped by a backslash.
inline void write_quoted(std::ostream& out, std::string_view s) {
    out << '\'';
    for (char c : s) {
        if (c == '\'' || c == '\\') out << '\\';
        out << c;
    }
    out << '\'';
}

// Folds `value` into `seed` (the usual golden-ratio mix).
inline void hash_combine(std::size_t& seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

}  // namespace updater::common
