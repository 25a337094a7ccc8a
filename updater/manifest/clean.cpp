/*
 * Turns the parsed JSON members of a manifest into plain UTF-8 values, each function taking the
 * raw value of one part. Wrong input meets one of two policies: a bad file entry or bundle name
 * throws UpdateError and so stops the caller, while bad notes, release dates and minimum versions
 * read as empty. Checks run on UTF-32 text, so length limits count code points, and encoding to
 * UTF-8 comes last. The bundle check needs the file entries already cleaned, since it depends on
 * how many there are.
 */
#include "updater/manifest/clean.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>

#include "updater/common/text.h"
#include "updater/errors/errors.h"
#include "updater/manifest/manifest.h"

namespace updater::manifest::detail {

using errors::UpdateError;

namespace {

constexpr std::size_t kMaxMinSafeChars = 40;
constexpr std::size_t kReleasedChars = 10;
constexpr std::size_t kMaxTagChars = 32;
constexpr std::size_t kMaxVersionNumbers = 4;

std::string utf8(std::u32string_view s) { return text::encode_utf8(s); }

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }
bool is_ascii_alpha(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }
bool is_nd_digit(char32_t c) { return text::digit_value(c).has_value(); }

// A size too large for 64 bits becomes the largest value instead of an error: 18446744073709551616
// gives 18446744073709551615. Only digits arrive here, so the caller must have rejected a negative
// number first.
std::uint64_t saturating_size(const std::string& digits) {
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Tested on its own because from_chars leaves `value` untouched on overflow, which would
    // otherwise report a size of 0.
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
    if (ec != std::errc() || end != digits.data() + digits.size()) {
        throw std::logic_error("json::Integer holds a digit string that is not decimal");
    }
    return value;
}

// A run of Nd digits starting at `i`; returns the position after it (== i when none).
std::size_t skip_digits(std::u32string_view s, std::size_t i) {
    while (i < s.size() && is_nd_digit(s[i])) ++i;
    return i;
}

// Whole-text match of detail::VERSIONISH. Written by hand because \d must mean every Unicode
// decimal digit, which std::regex cannot express; the pattern is unambiguous (groups start
// with ".", the tag with "-" or "+"), so a greedy scan decides it.
bool is_versionish(std::u32string_view s) {
    std::size_t i = 0;
    if (i < s.size() && s[i] == U'v') ++i;
    std::size_t next = skip_digits(s, i);
    if (next == i) return false;
    i = next;
    // Counting starts at 1 because the first number is already consumed. A fifth number leaves `i`
    // on its dot, which the tag check below then refuses.
    for (std::size_t numbers = 1; numbers < kMaxVersionNumbers && i < s.size() && s[i] == U'.';
         ++numbers) {
        next = skip_digits(s, i + 1);
        // A dot must be followed by a digit, so "1." and "1..2" fail.
        if (next == i + 1) return false;
        i = next;
    }
    if (i == s.size()) return true;
    if (s[i] != U'-' && s[i] != U'+') return false;
    // Cannot wrap below zero, as `i` is still inside the text here; "1.2-" gives 0 and is refused.
    const std::size_t tag = s.size() - (i + 1);
    if (tag < 1 || tag > kMaxTagChars) return false;
    for (std::size_t j = i + 1; j < s.size(); ++j) {
        const char32_t c = s[j];
        if (!is_ascii_digit(c) && !is_ascii_alpha(c) && c != U'.' && c != U'-') return false;
    }
    return true;
}

// Looks at the shape only, not the calendar: 2024-99-99 passes.
bool is_date_shaped(std::u32string_view s) {
    if (s.size() != kReleasedChars) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const bool ok = (i == 4 || i == 7) ? s[i] == U'-' : is_nd_digit(s[i]);
        if (!ok) return false;
    }
    return true;
}

}  // namespace

// The result points into `v` and is not trimmed, so callers trim it themselves and must keep `v`
// alive.
const json::String* non_blank_string(const json::Value& v) {
    const auto* s = v.get_if<json::String>();
    return s && !text::is_blank(*s) ? s : nullptr;
}

FileEntry clean_file_entry(const json::Value& raw, std::size_t /*index*/) {
    if (!raw.is<json::Object>()) throw UpdateError(kMalformed);

    const json::Value& path = raw[U"path"];
    const json::Value& sha256 = raw[U"sha256"];
    const json::Value& size = raw[U"size"];
    const json::Value& url = raw[U"url"];

    const auto* path_text = non_blank_string(path);
    if (!path_text) throw UpdateError(kMalformed);

    const auto* digest_text = sha256.get_if<json::String>();
    if (!digest_text) throw UpdateError(kMalformed);
    std::u32string digest(text::trim(*digest_text));
    for (char32_t& c : digest) {
        // Folds ASCII capitals only; any other letter stays as it is and fails the hexadecimal
        // check.
        if (c >= U'A' && c <= U'Z') c += U'a' - U'A';
    }
    if (digest.size() != SHA256_HEX_LEN) throw UpdateError(kMalformed);
    // The digit error is thrown and caught locally so that throw_with_cause runs while it is being
    // handled.
    try {
        for (std::size_t i = 0; i < digest.size(); ++i) {
            const char32_t c = digest[i];
            if (!is_ascii_digit(c) && !(c >= U'a' && c <= U'f')) {
                throw std::invalid_argument("invalid hexadecimal digit at offset " +
                                            std::to_string(i) + " of the digest");
            }
        }
    } catch (const std::invalid_argument&) {
        errors::detail::throw_with_cause(kMalformed);
    }

    const auto* size_value = size.get_if<json::Integer>();
    if (!size_value || size_value->negative) throw UpdateError(kMalformed);

    const auto* url_text = non_blank_string(url);
    if (!url_text) throw UpdateError(kMalformed);

    return FileEntry({
        .path = utf8(text::trim(*path_text)),
        .sha256 = utf8(digest),
        .size = saturating_size(size_value->digits),
        .url = utf8(text::trim(*url_text)),
    });
}

std::vector<std::string> clean_notes(const json::Value& raw) {
    const auto* items = raw.get_if<json::Array>();
    if (!items) return {};
    std::vector<std::string> notes;
    // Bounds the items examined, not the notes kept: a blank or non-string item still uses up a
    // place.
    const std::size_t taken = std::min(items->size(), MAX_NOTES);
    for (std::size_t n = 0; n < taken; ++n) {
        const auto* note = (*items)[n].get_if<json::String>();
        if (!note) continue;
        std::u32string flat;
        std::size_t i = 0;
        // Collapses each run of white space to one space and drops it at both ends, so "  a \n b "
        // becomes "a b".
        while (i < note->size()) {
            while (i < note->size() && text::is_space((*note)[i])) ++i;
            if (i == note->size()) break;
            if (!flat.empty()) flat += U' ';
            while (i < note->size() && !text::is_space((*note)[i])) flat += (*note)[i++];
        }
        if (flat.empty()) continue;
        // Cutting before the encoding means a multi-byte UTF-8 sequence is never split.
        if (flat.size() > MAX_NOTE_CHARS) flat.resize(MAX_NOTE_CHARS);
        notes.push_back(utf8(flat));
    }
    return notes;
}

std::string clean_released(const json::Value& raw) {
    const auto* value = raw.get_if<json::String>();
    if (!value) return {};
    // Keeps the date of a longer timestamp: "2024-05-01T12:00:00Z" gives "2024-05-01". Shorter
    // text passes through whole and fails the length check.
    const std::u32string_view head = text::trim(*value).substr(0, kReleasedChars);
    return is_date_shaped(head) ? utf8(head) : std::string();
}

std::string clean_min_safe(const json::Value& raw) {
    const auto* value = raw.get_if<json::String>();
    if (!value) return {};
    const std::u32string_view trimmed = text::trim(*value);
    if (trimmed.size() > kMaxMinSafeChars || !is_versionish(trimmed)) return {};
    return utf8(trimmed);
}

std::string clean_bundle(const json::Value& raw, const std::vector<FileEntry>& files) {
    if (raw.is<json::Null>()) return {};
    const auto* value = raw.get_if<json::String>();
    if (!value) throw UpdateError(kMalformed);
    // Null and the empty string both mean no bundle, but a string of white space alone is
    // malformed, because it is trimmed only after this test.
    if (value->empty()) return {};
    const std::u32string_view name = text::trim(*value);
    // The name must be a single path component ending in lowercase ".app"; the leading-dot test
    // also refuses ".app" itself.
    if (name.empty() || name.front() == U'.' || name.find(U'/') != name.npos ||
        name.find(U'\\') != name.npos || name.find(U':') != name.npos || !name.ends_with(U".app")) {
        throw UpdateError(kMalformed);
    }
    // Applies only once a bundle is named; without one, any number of files is accepted.
    if (files.size() != 1) throw UpdateError(kMalformed);
    return utf8(name);
}

}  // namespace updater::manifest::detail
