/*
 * Checks the UTF-8 conversions and the character classes against hand-written byte sequences and
 * code points, concentrating on the values just inside and just outside each boundary. Malformed
 * bytes go through a strict decoder that reports an offset, a lenient one that keeps going, and a
 * repair function that works on bytes; these differ in how many replacement characters they
 * produce. The two white-space predicates are also swept over the whole code point range, so an
 * extra or absent member is found wherever it lies.
 */
#include "updater/common/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <string>

namespace updater::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// ---------------------------------------------------------------------------------------
// UTF-8 decoding.

TEST(Utf8Test, StrictDecodingReadsEveryWellFormedLength) {
    // Each length is tried at its smallest value, where an overlong check that is off by one would
    // show: C2 80 is U+0080 and E0 A0 80 is U+0800. On well-formed input both decoders must agree,
    // and encoding must give back the same bytes. The NUL row passes explicit lengths, since a
    // bare literal would stop at the NUL.
    const struct {
        const char* name;
        std::string bytes;
        std::u32string text;
    } cases[] = {
        {"empty", "", U""},
        {"ascii_with_nul", std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
        {"two_bytes_smallest", "\xC2\x80", U"\u0080"},
        {"two_bytes", "caf\xC3\xA9", U"caf\u00E9"},
        {"three_bytes_smallest", "\xE0\xA0\x80", U"\u0800"},
        {"three_bytes_below_surrogates", "\xED\x9F\xBF", U"\uD7FF"},
        {"three_bytes_above_surrogates", "\xEE\x80\x80", U"\uE000"},
        {"byte_order_mark_is_kept", "\xEF\xBB\xBF{}", U"\uFEFF{}"},
        {"three_bytes_largest", "\xEF\xBF\xBF", U"\uFFFF"},
        {"four_bytes_smallest", "\xF0\x90\x80\x80", U"\U00010000"},
        {"four_bytes", "\xF0\x9F\x98\x80!", U"\U0001F600!"},
        {"largest_code_point", "\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_utf8(c.bytes), c.text);
        EXPECT_EQ(decode_utf8_lenient(c.bytes), c.text);
        EXPECT_EQ(encode_utf8(c.text), c.bytes);
    }
}

TEST(Utf8Test, StrictDecodingRefusesMalformedBytesAtTheirOffset) {
    const struct {
        const char* name;
        std::string bytes;
        // The index of the first byte of the bad sequence, not of the byte where decoding broke
        // down: E2 82 at the end of the input reports 0 although the fault is the absent third
        // byte.
        std::size_t offset;
        std::u32string lenient;  // one U+FFFD per byte that starts no well-formed sequence
    } cases[] = {
        {"lone_continuation_byte", "a\x80", 1, U"a\uFFFD"},
        {"overlong_nul", "\xC0\x80", 0, U"\uFFFD\uFFFD"},
        {"overlong_two_bytes", "ab\xC1\xBF", 2, U"ab\uFFFD\uFFFD"},
        {"overlong_three_bytes", "\xE0\x9F\xBF", 0, U"\uFFFD\uFFFD\uFFFD"},
        {"overlong_four_bytes", "\xF0\x8F\xBF\xBF", 0, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"overlong_slash", "\xE0\x80\xAF", 0, U"\uFFFD\uFFFD\uFFFD"},
        {"above_10ffff", "\xF4\x90\x80\x80", 0, U"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"five_byte_lead", "\xF8\x88\x80\x80\x80", 0, U"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"byte_ff", "x\xFF", 1, U"x\uFFFD"},
        {"truncated_two_bytes", "ab\xC3", 2, U"ab\uFFFD"},
        {"truncated_three_bytes", "\xE2\x82", 0, U"\uFFFD\uFFFD"},
        {"truncated_four_bytes", "\xF0\x9F\x98", 0, U"\uFFFD\uFFFD\uFFFD"},
        {"continuation_replaced_by_ascii", "\xC3\x41", 0, U"\uFFFDA"},
        {"sequence_cut_by_a_new_lead", "\xE2\x82\xE2\x82\xAC", 0, U"\uFFFD\uFFFD\u20AC"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A try block is used because the offset inside the exception is examined. ADD_FAILURE,
        // unlike FAIL, does not return, so the remaining rows still run.
        try {
            decode_utf8(c.bytes);
            ADD_FAILURE() << "decoded";
        } catch (const DecodeError& e) {
            EXPECT_EQ(e.offset(), c.offset);
            EXPECT_NE(std::string(e.what()).find("offset " + std::to_string(c.offset)),
                      std::string::npos)
                << e.what();
        }
        // After a bad byte the lenient decoder moves on by one byte only. In E2 82 E2 82 AC the
        // first two bytes become one replacement each, and the following three still decode to
        // U+20AC; an ASCII byte after a broken lead is likewise kept.
        EXPECT_EQ(decode_utf8_lenient(c.bytes), c.lenient);
    }
}

TEST(Utf8Test, EncodedSurrogatesAreRefusedStrictlyAndKeptLeniently) {
    const struct {
        const char* name;
        std::string bytes;
        char32_t surrogate;
    } cases[] = {
        {"first_high", "\xED\xA0\x80", 0xD800},
        {"last_high", "\xED\xAF\xBF", 0xDBFF},
        {"first_low", "\xED\xB0\x80", 0xDC00},
        {"last_low", "\xED\xBF\xBF", 0xDFFF},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ED A0 80 has the right bit layout for three bytes and works out to 0xD800, so the strict
        // decoder needs a separate surrogate check to refuse it.
        EXPECT_THROW(decode_utf8("ok" + c.bytes), DecodeError);
        const std::u32string lone = {U'o', U'k', c.surrogate};
        EXPECT_EQ(decode_utf8_lenient("ok" + c.bytes), lone);
        // The encoder writes a lone surrogate as three bytes without complaint, which makes the
        // lenient pair lossless. The price is that encoder output is not always accepted by
        // decode_utf8.
        EXPECT_EQ(encode_utf8(lone), "ok" + c.bytes);
    }
    // A pair written as two encoded surrogates is still two lone surrogates, not one
    // astral code point.
    EXPECT_EQ(decode_utf8_lenient("\xED\xA0\xBD\xED\xB8\x80"), (std::u32string{0xD83D, 0xDE00}));
}

TEST(Utf8Test, EncodingAValueThatIsNoCodePointWritesTheReplacement) {
    // 0x110000 is one past the last code point and comes out as EF BF BD, the encoding of U+FFFD.
    // Unlike a surrogate, such a value is lost for good, but the bytes can be read back strictly.
    EXPECT_EQ(encode_utf8(std::u32string{U'a', char32_t{0x110000}}), "a\xEF\xBF\xBD");
    EXPECT_EQ(decode_utf8(encode_utf8(std::u32string(1, char32_t{0xFFFFFFFF}))),
              std::u32string(1, kReplacement));
}

// ---------------------------------------------------------------------------------------
// White space.

const char32_t kSpaces[] = {0x0009, 0x000A, 0x000B, 0x000C, 0x000D, 0x001C, 0x001D, 0x001E,
                            0x001F, 0x0020, 0x0085, 0x00A0, 0x1680, 0x2000, 0x2001, 0x2002,
                            0x2003, 0x2004, 0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A,
                            0x2028, 0x2029, 0x202F, 0x205F, 0x3000};

TEST(SpaceTest, ExactlyTheTwentyNineCodePointsAreSpace) {
    for (char32_t c : kSpaces) EXPECT_TRUE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    // Characters other libraries treat as space, or that sit next to one.
    const char32_t near_misses[] = {0x0000, 0x0008, 0x000E, 0x001B, 0x0021,  0x0084, 0x0086,
                                    0x009F, 0x00A1, 0x167F, 0x1681, 0x180E,  0x1FFF, 0x200B,
                                    0x200C, 0x200D, 0x2027, 0x202A, 0x202E,  0x2030, 0x205E,
                                    0x2060, 0x2FFF, 0x3001, 0xFEFF, 0x110000};
    // The last entry lies beyond the range swept below, so this is the only check that a value
    // outside Unicode is answered with false.
    for (char32_t c : near_misses)
        EXPECT_FALSE(is_space(c)) << std::hex << static_cast<unsigned>(c);
    // The sweep compares in both directions, finding characters wrongly included as well as
    // wrongly left out. It stops at the first mismatch, because one wrong range could otherwise
    // report a very large number of failures.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool listed =
            std::find(std::begin(kSpaces), std::end(kSpaces), c) != std::end(kSpaces);
        if (is_space(c) != listed) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c)
                          << " is_space=" << is_space(c);
            break;
        }
    }
}

TEST(SpaceTest, ExactlyTenCodePointsBreakALineAndEachIsSpace) {
    const char32_t breaks[] = {0x000A, 0x000B, 0x000C, 0x000D, 0x001C,
                               0x001D, 0x001E, 0x0085, 0x2028, 0x2029};
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
        const bool listed = std::find(std::begin(breaks), std::end(breaks), c) != std::end(breaks);
        // The second condition keeps the line breaks a subset of the spaces, so trimming also
        // removes any line break at an end. The reverse does not hold: tab and 0x1F are spaces
        // that break no line.
        if (is_line_break(c) != listed || (listed && !is_space(c))) {
            ADD_FAILURE() << "U+" << std::hex << static_cast<unsigned>(c)
                          << " is_line_break=" << is_line_break(c);
            break;
        }
    }
}

TEST(SpaceTest, TrimRemovesOnlySpaceAtBothEnds) {
    const struct {
        const char* name;
        std::u32string text;
        std::u32string trimmed;
    } cases[] = {
        {"empty", U"", U""},
        {"ascii_blanks", U"  1.2 \t\n", U"1.2"},
        {"inner_space_kept", U"\u3000a b\u2029", U"a b"},
        {"every_space_at_both_ends",
         std::u32string(std::begin(kSpaces), std::end(kSpaces)) + U"x" +
             std::u32string(std::begin(kSpaces), std::end(kSpaces)),
         U"x"},
        {"only_spaces", U"\u0085\u00A0\u1680\u205F", U""},
        {"zero_width_space_is_text", U" \u200Bv\u200B ", U"\u200Bv\u200B"},
        {"byte_order_mark_is_text", U"\uFEFF1\uFEFF", U"\uFEFF1\uFEFF"},
        {"mongolian_vowel_separator_is_text", U"\u180E", U"\u180E"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(trim(c.text), c.trimmed);
        // is_blank has to agree with trim: text is blank exactly when trimming leaves nothing, and
        // empty text counts as blank. A zero-width space is text, so it stops the trimming and
        // makes a string non-blank.
        EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
    }
}

// ---------------------------------------------------------------------------------------
// Decimal digits.

TEST(DigitTest, EveryDecimalDigitHasItsValueAndNothingElseIsADigit) {
    // The mathematical digits are five runs of ten packed together from 0x1D7CE, so the value
    // restarts at each run: 0x1D7D8 is 10 places in and gives 0, and 0x1D7FF is 49 places in and
    // gives 9. Superscripts, circled numbers and fractions have a numeric meaning but are not
    // decimal digits.
    const struct {
        const char* name;
        char32_t c;
        // An empty optional means no digit, which keeps it distinct from the valid value 0.
        // Callers must test for presence and not for a nonzero number.
        std::optional<int> value;
    } cases[] = {
        {"ascii_zero", U'0', 0},
        {"ascii_nine", U'9', 9},
        {"ascii_before_zero", U'/', std::nullopt},
        {"ascii_after_nine", U':', std::nullopt},
        {"ascii_letter", U'a', std::nullopt},
        {"arabic_indic_zero", 0x0660, 0},
        {"arabic_indic_five", 0x0665, 5},
        {"arabic_indic_nine", 0x0669, 9},
        {"arabic_percent_after_digits", 0x066A, std::nullopt},
        {"extended_arabic_indic_seven", 0x06F7, 7},
        {"devanagari_three", 0x0969, 3},
        {"tamil_zero", 0x0BE6, 0},
        {"thai_nine", 0x0E59, 9},
        {"tibetan_half_one_is_not_decimal", 0x0F2A, std::nullopt},
        {"fullwidth_zero", 0xFF10, 0},
        {"fullwidth_nine", 0xFF19, 9},
        {"fullwidth_colon", 0xFF1A, std::nullopt},
        {"mathematical_bold_zero", 0x1D7CE, 0},
        {"mathematical_bold_nine", 0x1D7D7, 9},
        {"mathematical_double_struck_zero", 0x1D7D8, 0},
        {"mathematical_monospace_nine", 0x1D7FF, 9},
        {"after_mathematical_digits", 0x1D800, std::nullopt},
        {"segmented_digit_four", 0x1FBF4, 4},
        {"superscript_two", 0x00B2, std::nullopt},
        {"superscript_zero", 0x2070, std::nullopt},
        {"circled_one", 0x2460, std::nullopt},
        {"roman_numeral_one", 0x2160, std::nullopt},
        {"vulgar_fraction_half", 0x00BD, std::nullopt},
        {"cjk_one", 0x4E00, std::nullopt},
        {"largest_code_point", 0x10FFFF, std::nullopt},
        {"beyond_unicode", 0x110000, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(digit_value(c.c), c.value);
    }
}

// Shared by the JSON reader's \u escapes and the release key: only ASCII digits and letters
// count, so a wider character never decodes as the digit its low byte spells.
TEST(HexDigitTest, OnlyAsciiHexadecimalDigitsInEitherCaseHaveAValue) {
    // 0x0161 and 0x0130 end in the bytes 0x61 and 0x30, so cutting them down to a char before the
    // lookup would turn them into a and 0. Fullwidth zero has a value in digit_value but none
    // here, so the two functions cannot be swapped.
    const struct {
        const char* name;
        char32_t c;
        std::optional<int> value;
    } cases[] = {
        {"zero", U'0', 0},
        {"nine", U'9', 9},
        {"lower_a", U'a', 10},
        {"lower_f", U'f', 15},
        {"upper_a", U'A', 10},
        {"upper_f", U'F', 15},
        {"before_zero", U'/', std::nullopt},
        {"after_nine", U':', std::nullopt},
        {"before_upper_a", U'@', std::nullopt},
        {"after_upper_f", U'G', std::nullopt},
        {"before_lower_a", U'`', std::nullopt},
        {"after_lower_f", U'g', std::nullopt},
        {"fullwidth_zero_is_a_decimal_digit_only", 0xFF10, std::nullopt},
        {"fullwidth_upper_a", 0xFF21, std::nullopt},
        {"low_byte_spells_a", 0x0161, std::nullopt},
        {"low_byte_spells_zero", 0x0130, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hex_digit_value(c.c), c.value);
    }
}

TEST(ReplaceInvalidUtf8Test, EachMaximalInvalidSubpartBecomesOneReplacement) {
    const std::string r = "\uFFFD";
    // Each row holds a name, then the input and the expected bytes. A sequence that starts well
    // and is cut short counts once, so E2 82 before z gives one replacement where
    // decode_utf8_lenient gives two. ED A0 80 gives three, because A0 may not follow ED and no
    // byte there begins a usable prefix; surrogates are thus not kept as the lenient decoder keeps
    // them.
    const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
        {"valid text kept byte for byte",
         {"{\"n\": \"caf\u00e9 \U0001F600\"}", "{\"n\": \"caf\u00e9 \U0001F600\"}"}},
        {"stray continuation byte", {"a\x80z", "a" + r + "z"}},
        {"invalid lead byte", {"\xff", r}},
        {"truncated three-byte sequence", {"a\xe2\x82z", "a" + r + "z"}},
        {"truncated at the end", {"a\xf0\x9f\x98", "a" + r}},
        {"overlong slash", {"\xc0\xaf", r + r}},
        {"encoded surrogate", {"\xed\xa0\x80", r + r + r}},
        {"beyond U+10FFFF", {"\xf4\x90\x80\x80", r + r + r + r}},
    };
    for (const auto& [name, io] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(replace_invalid_utf8(io.first), io.second);
    }
}

}  // namespace
}  // namespace updater::text
