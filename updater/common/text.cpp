/*
 * Converts between UTF-8 bytes and code points, and answers small lexical questions about
 * characters, digits and paths; the only data it holds is constant. Both decoders get one sequence
 * at a time from read_sequence and differ in what they do with its verdict: the strict one throws,
 * the lenient one substitutes. replace_invalid_utf8 scans for itself, because it must know how
 * many bytes a broken sequence covers, which read_sequence does not report. trim rests on
 * is_space, and digit_value on a sorted table that is checked at compile time.
 */
#include "updater/common/text.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace updater::text {
namespace {

// The half-open range from `first` to `first + count`. A member's digit value is its distance from
// `first` modulo 10, so a run has to begin at a zero digit and may hold several sets of ten back
// to back.
struct DigitRun {
    char32_t first;
    std::uint32_t count;
};

constexpr DigitRun kDigitRuns[] = {
#include "updater/common/unicode_digits.inc"
};
static_assert(std::adjacent_find(std::begin(kDigitRuns), std::end(kDigitRuns),
                                 [](const DigitRun& a, const DigitRun& b) {
                                     // Runs may touch but not overlap: after a run at 0x30 of ten,
                                     // the next may begin at 0x3A.
                                     return a.first + a.count > b.first;
                                 }) == std::end(kDigitRuns),
              "digit runs must be sorted and apart for the binary search");

enum class Problem { none, invalid, truncated, overlong, surrogate, too_large };

// Reads one sequence at `i`. Encoded surrogates are read as themselves and reported so the
// strict decoder can refuse them and the lenient one keep them.
Problem read_sequence(std::string_view bytes, std::size_t i, char32_t& cp, std::size_t& length) {
    // The caller guarantees that `i` is inside `bytes`. `length` is usable for none and surrogate;
    // after an invalid lead byte it has not been set at all.
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    char32_t minimum;
    if (b0 < 0x80) {
        cp = b0;
        length = 1;
        return Problem::none;
    } else if ((b0 & 0xE0) == 0xC0) {
        length = 2;
        cp = b0 & 0x1F;
        minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3;
        cp = b0 & 0x0F;
        minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4;
        cp = b0 & 0x07;
        minimum = 0x10000;
    } else {
        // Stray continuation bytes (0x80 to 0xBF) and leads from 0xF8 up end here.
        return Problem::invalid;
    }
    // Each continuation byte adds six bits: E2 82 AC goes 0x02, 0x82, 0x20AC. Truncated is
    // reported only when the bytes that are present were all continuation bytes.
    for (std::size_t k = 1; k < length; ++k) {
        if (i + k >= bytes.size()) return Problem::truncated;
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        if ((b & 0xC0) != 0x80) return Problem::invalid;
        cp = (cp << 6) | (b & 0x3F);
    }
    // The length forms overlap in value, so the result is held against the smallest value that
    // needs this length: C0 80 assembles to 0, below 0x80, and is overlong.
    if (cp < minimum) return Problem::overlong;
    if (cp > 0x10FFFF) return Problem::too_large;
    if (cp >= 0xD800 && cp <= 0xDFFF) return Problem::surrogate;
    return Problem::none;
}

}  // namespace

std::u32string decode_utf8(std::string_view bytes) {
    std::u32string out;
    // A code point takes at least one byte, so this reservation is enough for the whole result.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        // A manifest is mostly ASCII: copy such runs whole.
        std::size_t end = i;
        while (end < bytes.size() && static_cast<unsigned char>(bytes[end]) < 0x80) ++end;
        if (end > i) {
            const std::size_t at = out.size();
            out.resize(at + (end - i));
            for (std::size_t k = i; k < end; ++k)
                out[at + (k - i)] = static_cast<unsigned char>(bytes[k]);
            i = end;
            continue;
        }
        char32_t cp = 0;
        std::size_t length = 0;
        const Problem problem = read_sequence(bytes, i, cp, length);
        if (problem != Problem::none) {
            const char* what = "invalid UTF-8";
            switch (problem) {
                case Problem::truncated:
                    what = "truncated UTF-8 sequence";
                    break;
                case Problem::overlong:
                    what = "overlong UTF-8 sequence";
                    break;
                case Problem::surrogate:
                    what = "UTF-8 encoded surrogate";
                    break;
                case Problem::too_large:
                    what = "UTF-8 sequence above U+10FFFF";
                    break;
                default:
                    break;
            }
            // The offset is that of the lead byte, not of the byte that broke the sequence.
            throw DecodeError(std::string(what) + " at byte offset " + std::to_string(i), i);
        }
        out += cp;
        i += length;
    }
    return out;
}

std::u32string decode_utf8_lenient(std::string_view bytes) {
    std::u32string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        std::size_t length = 0;
        const Problem problem = read_sequence(bytes, i, cp, length);
        // For a surrogate, read_sequence has already filled in the value and the length 3, so both
        // can be used as for a good sequence.
        if (problem == Problem::none || problem == Problem::surrogate) {
            out += cp;
            i += length;
        } else {
            // Only one byte is skipped, so the rest of a broken sequence is read again: E2 82 41
            // gives U+FFFD twice and then "A", where replace_invalid_utf8 gives one U+FFFD and
            // "A".
            out += U'\uFFFD';
            ++i;
        }
    }
    return out;
}

std::string encode_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t end = i;
        while (end < text.size() && text[end] < 0x80) ++end;
        if (end > i) {
            const std::size_t at = out.size();
            out.resize(at + (end - i));
            for (std::size_t k = i; k < end; ++k) out[at + (k - i)] = static_cast<char>(text[k]);
            i = end;
            continue;
        }
        char32_t c = text[i++];
        // This comes before the length is chosen, so that the substitute takes the three-byte
        // branch.
        if (c > 0x10FFFF) c = 0xFFFD;
        // ASCII was consumed by the run above, so `c` is at least 0x80 here. U+00E9 becomes C3 A9.
        if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool is_space(char32_t c) {
    if (c <= 0x20) return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
    switch (c) {
        case 0x0085:
        case 0x00A0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

bool is_line_break(char32_t c) {
    return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x0085 || c == 0x2028 ||
           c == 0x2029;
}

// Blank text gives an empty view. The result points into `text` and must not outlive it.
std::u32string_view trim(std::u32string_view text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end && is_space(text[begin])) ++begin;
    while (end > begin && is_space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

std::optional<int> digit_value(char32_t c) {
    // The last run that starts at or before c is the only one that can hold it.
    const auto after =
        std::upper_bound(std::begin(kDigitRuns), std::end(kDigitRuns), c,
                         [](char32_t x, const DigitRun& run) { return x < run.first; });
    if (after == std::begin(kDigitRuns)) return std::nullopt;
    const DigitRun& run = *std::prev(after);
    // `c` is not below `run.first`, so the unsigned difference cannot wrap. A distance of 23 in a
    // run of 50 gives the digit 3.
    if (c - run.first >= run.count) return std::nullopt;
    return static_cast<int>((c - run.first) % 10);
}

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
        // The narrowed second byte rules out at once what read_sequence finds after assembling: E0
        // and F0 would otherwise allow overlong forms, ED surrogates, and F4 values above
        // U+10FFFF. Other leads keep the full continuation range.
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
        // The lead counts as consumed, so the scan advances even when `length` stayed 0 for a byte
        // that can start nothing.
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
            // One replacement covers the `good` bytes that fitted together. An encoded surrogate
            // ED A0 80 breaks at its second byte, and A0 and 80 then fail as leads, so it becomes
            // three replacements.
            out.append(kReplacement);
        }
        i += good;
    }
    return out;
}

std::string for_message(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Working on bytes is enough, since in UTF-8 a zero byte occurs only as NUL itself.
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out += c;
        }
    }
    return out;
}

std::string hex_lower(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out(2 * bytes.size(), '0');
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Without the unsigned cast a byte from 0x80 up could be negative and index outside the
        // digit table.
        const auto b = static_cast<unsigned char>(bytes[i]);
        out[2 * i] = kDigits[b >> 4];
        out[2 * i + 1] = kDigits[b & 0xF];
    }
    return out;
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    // The comparison includes `path.size()`, where the last component is the empty text after a
    // trailing "/". With no "/" left, `start` becomes size + 1 and ends the loop. "/a//./b/" gives
    // "a" and "b".
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view part = path.substr(start, end - start);
        if (!part.empty() && part != ".") out.push_back(part);
        start = end + 1;
    }
    return out;
}

std::optional<int> hex_digit_value(char32_t c) {
    if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
    if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
    if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A') + 10;
    return std::nullopt;
}

}  // namespace updater::text
