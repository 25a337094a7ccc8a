// Text helpers shared by the manifest and the update engine. Every length, cut and
// position counts code points. Nothing here does I/O.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace updater::text {

class DecodeError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    DecodeError(const std::string& message, std::size_t offset)
        : std::runtime_error(message), offset_(offset) {}
    // Byte offset of the sequence that could not be read (npos when not known).
    std::size_t offset() const noexcept { return offset_; }

private:
    std::size_t offset_ = std::string::npos;
};

// Strict UTF-8 (RFC 3629): refuses invalid and truncated sequences, overlong forms, encoded
// surrogates and values above U+10FFFF, throwing DecodeError with the byte offset.
std::u32string decode_utf8(std::string_view bytes);

// Never fails: every byte that does not start a well-formed sequence reads as U+FFFD, and
// an encoded surrogate is read as that surrogate (the inverse of encode_utf8).
std::u32string decode_utf8_lenient(std::string_view bytes);

// Valid UTF-8 unchanged; each maximal invalid subpart (an encoded surrogate included) as
// U+FFFD, the usual replacement, for bytes that must be written back as valid UTF-8.
std::string replace_invalid_utf8(std::string_view bytes);

// UTF-8; a lone surrogate is written in the three-byte form so no code point is lost. A
// value above U+10FFFF is not a code point and is written as U+FFFD.
std::string encode_utf8(std::u32string_view text);

// `text` fit to go into a message: each NUL shown as U+FFFD, since a message reaches the user
// through what(), which ends at the first NUL. Everything else unchanged.
std::string for_message(std::string_view text);

// Each byte as two lowercase hexadecimal digits.
std::string hex_lower(std::string_view bytes);

// The value (0-15) of an ASCII hexadecimal digit in either case, or nullopt.
std::optional<int> hex_digit_value(char32_t c);

// The components of a "/"-separated path, read lexically: a run of "/" counts as one, and
// empty and "." components are dropped, so a leading or trailing "/" adds nothing. ".." is
// kept for the caller to judge. The views point into `path`.
std::vector<std::string_view> path_components(std::string_view path);

// One of the 29 white-space code points.
bool is_space(char32_t c);

// One of the code points that end a line: line feed, vertical tab, form feed, carriage return,
// the file, group and record separators U+001C to U+001E, U+0085, U+2028 and U+2029. Each is
// white space too. (A carriage return and line feed in a row end one line, not two; a reader
// that skips blank lines need not tell them apart.)
bool is_line_break(char32_t c);

std::u32string_view trim(std::u32string_view text);
inline bool is_blank(std::u32string_view text) { return trim(text).empty(); }

// The decimal value (0-9) of a Unicode decimal digit (general category Nd), or nullopt.
std::optional<int> digit_value(char32_t c);

}  // namespace updater::text
