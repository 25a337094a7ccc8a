/*
 * Runs tables of JSON texts through the reader and compares what comes out of the two writers, so
 * most cases check parsing and writing together. Refused inputs are told apart by exception type:
 * bad grammar gives one error, and a document too deep or an integer too long gives another. Later
 * tests build values by hand to reach writer checks that parsed input cannot trigger, then cover
 * member lookup and equality. The tests share no state except the process locale, which one of
 * them changes and puts back.
 */
#include "updater/common/json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <limits>
#include <string>

namespace updater::json {
namespace {

// Writes all the openers and then all the closers with nothing between them, so the innermost
// container is empty and `depth` is exactly the number of levels. With depth 2 and square brackets
// the result is [[]].
std::u32string nested(std::size_t depth, std::u32string_view open, std::u32string_view close) {
    std::u32string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
}

// The leading 1 differs from the 7s after it, so an expected value can show that no digit was lost
// or moved: digits(3) is 177. `count` must be at least 1, because the first character is
// overwritten.
std::u32string digits(std::size_t count) {
    std::u32string s(count, U'7');
    s[0] = U'1';
    return s;
}

// An exception from either half passes straight through. The tables of refused input therefore
// call parse directly, so that a writer error cannot be mistaken for a refusal by the reader.
std::string canonical(std::u32string_view text) { return write_canonical(parse(text)); }

// The exact decimal value of 2^-1075, half the smallest double: 5^1075 shifted 1075 places.
std::u32string half_the_smallest_double() {
    // Since 2^-1075 equals 5^1075 / 10^1075, the decimal digits of 5^1075 are the digits of the
    // fraction. Keeping the lowest digit first lets a multiplication carry run forward and grow
    // the number at its end.
    std::u32string digits = U"1";  // least significant first
    for (int power = 0; power < 1075; ++power) {
        int carry = 0;
        for (char32_t& d : digits) {
            // The largest step is 9 * 5 + 4 = 49, so the carry never exceeds 4 and one extra digit
            // after the loop is enough to hold it.
            const int v = static_cast<int>(d - U'0') * 5 + carry;
            d = static_cast<char32_t>(U'0' + v % 10);
            carry = v / 10;
        }
        // Appending has to wait until the range loop is over, because growing the string inside it
        // could invalidate the reference and the iterators in use.
        if (carry > 0) digits += static_cast<char32_t>(U'0' + carry);
    }
    // 5^1075 has 752 digits, so 1075 - 752 = 323 zeros go after the point and the first nonzero
    // digit falls in place 324, matching 2.47e-324. The reverse iterators put the highest digit
    // first.
    return U"0." + std::u32string(1075 - digits.size(), U'0') +
           std::u32string(digits.rbegin(), digits.rend());
}

// ---------------------------------------------------------------------------------------
// What the reader accepts, shown through the canonical form it produces.

struct Accepted {
    const char* name;
    std::u32string input;
    std::string canonical;
};

TEST(JsonReaderTest, AcceptsExactlyTheGrammar) {
    // The float rows sit on rounding edges. 9007199254740993 is 2^53 + 1, halfway between two
    // doubles, and goes to the even one ending in 992; one more nonzero digit far to the right
    // tips it to 994. Digits and exponent have to be judged together: 0.000000001e-320 is 1e-329
    // and underflows to zero, while a 1 with 400 zeros and e-400 is exactly 1.0.
    const Accepted cases[] = {
        {"only_the_four_blanks_around_tokens", U" \t\n\r[ 1 ,\t2\r\n]\n", "[1,2]"},
        {"blanks_inside_empty_containers", U"{ \n}", "{}"},
        {"empty_array", U"[ ]", "[]"},
        {"words_are_distinct_values", U"[true,false,null]", "[true,false,null]"},
        {"every_simple_escape", U"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", "\"\\\"\\\\/\\b\\f\\n\\r\\t\""},
        {"escaped_solidus_comes_out_plain", U"\"a\\/b\"", "\"a/b\""},
        {"upper_case_u_escape_comes_out_lower", U"\"\\u00E9\\u00Ff\"", "\"\\u00e9\\u00ff\""},
        {"escaped_nul_is_a_character", U"\"\\u0000\"", "\"\\u0000\""},
        {"raw_delete_may_stand", U"\"\x7F\"", "\"\\u007f\""},
        {"raw_non_ascii_is_escaped", U"\"\u00E9\u4E2D\"", "\"\\u00e9\\u4e2d\""},
        {"raw_astral_becomes_a_pair", U"\"\U0001F600\"", "\"\\ud83d\\ude00\""},
        {"escaped_pair_is_one_code_point", U"\"\\uD83D\\uDE00\"", "\"\\ud83d\\ude00\""},
        {"high_then_ordinary_escape_stays_lone", U"\"\\ud83d\\u0041\"", "\"\\ud83dA\""},
        {"low_then_high_stay_two_lone", U"\"\\ude00\\ud83d\"", "\"\\ude00\\ud83d\""},
        {"high_at_the_end_stays_lone", U"\"x\\uDBFF\"", "\"x\\udbff\""},
        {"high_then_raw_text_stays_lone", U"\"\\ud800z\"", "\"\\ud800z\""},
        {"nan_and_infinities", U"[NaN,Infinity,-Infinity]", "[NaN,Infinity,-Infinity]"},
        {"integer_of_4300_digits", U"[" + digits(4300) + U"]",
         "[" + std::string(1, '1') + std::string(4299, '7') + "]"},
        {"long_mantissa_is_a_float_not_an_integer", digits(4301) + U".0", "Infinity"},
        {"huge_exponent_overflows", U"1e99999999999999999999999", "Infinity"},
        {"huge_negative_exponent_underflows", U"-1e-99999999999999999999999", "-0.0"},
        {"zero_with_huge_exponent_is_zero", U"0e99999999999999999999", "0.0"},
        {"overflow_written_with_small_exponent", U"-1000000000000000000000000e300", "-Infinity"},
        {"underflow_written_with_leading_fraction_zeros", U"0.000000001e-320", "0.0"},
        {"just_below_the_largest_double", U"1.7976931348623158e308", "1.7976931348623157e+308"},
        {"just_past_the_largest_double", U"1.7976931348623159e308", "Infinity"},
        {"below_half_the_smallest_double", U"2.4703282292062327e-324", "0.0"},
        {"exactly_half_the_smallest_double_ties_to_zero", half_the_smallest_double(), "0.0"},
        {"a_digit_past_half_the_smallest_double", half_the_smallest_double() + U"1", "5e-324"},
        {"largest_subnormal", U"2.2250738585072009e-308", "2.225073858507201e-308"},
        {"smallest_normal", U"2.2250738585072014e-308", "2.2250738585072014e-308"},
        {"halfway_between_two_doubles_ties_to_even", U"9007199254740993.0", "9007199254740992.0"},
        {"a_digit_past_halfway_rounds_up", U"9007199254740993.00000000000000000000001",
         "9007199254740994.0"},
        {"long_mantissa_cancelled_by_the_exponent", U"1" + std::u32string(400, U'0') + U"e-400",
         "1.0"},
        {"exponent_with_leading_zeros", U"1e0000000000000000000000001", "10.0"},
        {"depth_512_is_allowed", nested(kMaxDepth, U"[", U"]"),
         std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_EQ records a mismatch and goes on, so one run reports every failing row; the
        // trace above supplies the row's name.
        EXPECT_EQ(canonical(c.input), c.canonical);
    }
}

struct Refused {
    const char* name;
    std::u32string input;
    bool limit;  // LimitError rather than SyntaxError
};

// The object chain is complete and well formed with its innermost 1 and matching closers, so depth
// is the only ground for refusing it. It has kMaxDepth + 1 levels, one more than the deepest
// nesting in the accepted table.
TEST(JsonReaderTest, RefusesEverythingElse) {
    std::u32string deep_objects;
    for (std::size_t i = 0; i < kMaxDepth + 1; ++i) deep_objects += U"{\"a\":";
    deep_objects += U"1";
    for (std::size_t i = 0; i < kMaxDepth + 1; ++i) deep_objects += U"}";

    // Limits have to win over later syntax errors. The run of 100000 open brackets is never
    // closed, yet it must give LimitError, so the depth check has to act on the way down and not
    // once the end is reached. The raw NUL row is joined from pieces because a NUL inside a plain
    // literal would end the string early.
    const Refused cases[] = {
        {"empty_document", U"", false},
        {"only_blanks", U" \n", false},
        {"byte_order_mark_at_start", U"\uFEFF{}", false},
        {"byte_order_mark_between_tokens", U"[\uFEFF1]", false},
        {"no_break_space_between_tokens", U"[\u00A01]", false},
        {"form_feed_between_tokens", U"[\f1]", false},
        {"trailing_comma_in_array", U"[1,]", false},
        {"trailing_comma_in_object", U"{\"a\":1,}", false},
        {"leading_comma", U"[,1]", false},
        {"line_comment", U"[1]// note", false},
        {"block_comment", U"[/* note */1]", false},
        {"single_quoted_string", U"['a']", false},
        {"single_quoted_key", U"{'a':1}", false},
        {"unquoted_key", U"{a:1}", false},
        {"number_key", U"{1:1}", false},
        {"missing_colon", U"{\"a\" 1}", false},
        {"missing_comma", U"[1 2]", false},
        {"leading_zero", U"01", false},
        {"negative_leading_zero", U"-01", false},
        {"double_zero", U"00", false},
        {"point_without_fraction", U"1.", false},
        {"point_without_integer", U".5", false},
        {"negative_point_without_integer", U"-.5", false},
        {"plus_sign", U"+1", false},
        {"plus_infinity", U"+Infinity", false},
        {"lone_minus", U"-", false},
        {"exponent_without_digits", U"1e", false},
        {"exponent_sign_without_digits", U"1e+", false},
        {"point_before_exponent", U"1.e5", false},
        {"hexadecimal_number", U"0x10", false},
        {"non_ascii_digit", U"\u0661", false},
        {"lower_case_nan", U"nan", false},
        {"negative_nan", U"-NaN", false},
        {"short_infinity", U"Inf", false},
        {"capitalised_true", U"True", false},
        {"truncated_null", U"nul", false},
        {"raw_nul_in_string", std::u32string(U"\"a") + U'\0' + U"\"", false},
        {"raw_line_feed_in_string", U"\"a\nb\"", false},
        {"raw_tab_in_string", U"\"a\tb\"", false},
        {"raw_unit_separator_in_string", U"\"\x1F\"", false},
        {"unknown_escape", U"\"\\x41\"", false},
        {"escaped_single_quote", U"\"\\'\"", false},
        {"upper_case_u_escape_letter", U"\"\\U0041\"", false},
        {"short_u_escape", U"\"\\u12\"", false},
        {"non_hex_u_escape", U"\"\\u12G4\"", false},
        {"backslash_at_end", U"\"\\", false},
        {"unterminated_string", U"\"abc", false},
        {"unterminated_array", U"[1", false},
        {"unterminated_object", U"{\"a\":1", false},
        {"mismatched_bracket", U"[1}", false},
        {"text_after_document", U"{} x", false},
        {"second_document", U"{}{}", false},
        {"two_numbers", U"1 2", false},
        {"value_that_is_not_a_code_point", std::u32string(U"\"") + char32_t{0x110000} + U"\"",
         false},
        {"integer_of_4301_digits", digits(4301), true},
        {"negative_integer_of_4301_digits", U"-" + digits(4301), true},
        {"arrays_513_deep", nested(kMaxDepth + 1, U"[", U"]"), true},
        {"objects_513_deep", deep_objects, true},
        {"empty_object_at_depth_513",
         std::u32string(kMaxDepth, U'[') + U"{}" + std::u32string(kMaxDepth, U']'), true},
        {"open_brackets_100000_deep", std::u32string(100000, U'['), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // EXPECT_THROW also accepts a type derived from the one named, so these two branches
        // separate the errors only while neither class derives from the other.
        if (c.limit) {
            EXPECT_THROW(parse(c.input), LimitError);
        } else {
            EXPECT_THROW(parse(c.input), SyntaxError);
        }
    }
}

// A program may set a locale whose decimal point is a comma; manifests read and write the same
// under it.
TEST(JsonReaderTest, FloatsReadAndWriteTheSameUnderADecimalCommaLocale) {
    // Passing a null pointer only queries the current locale. The result is copied into a string
    // because later setlocale calls may overwrite the buffer it points to.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    bool comma = false;
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"}) {
        // A failed setlocale returns null and leaves the locale as it was. The decimal point is
        // checked as well, because a locale that loads under one of these names need not use a
        // comma.
        if (std::setlocale(LC_ALL, name) != nullptr && *std::localeconv()->decimal_point == ',') {
            comma = true;
            break;
        }
    }
    if (!comma) {
        // The loop may have switched to a locale without a comma before giving up, and GTEST_SKIP
        // returns from the test at once, so the restore has to come first.
        std::setlocale(LC_ALL, saved.c_str());
        GTEST_SKIP() << "no locale with a decimal comma is installed (scripts/test makes one)";
    }
    // Both parsing and writing happen while the comma locale is active. The result is only
    // compared after the restore, so a failed expectation cannot leave later tests in the wrong
    // locale.
    const std::string read = canonical(U"[1.5,2.5e-3,-0.125E+2,1e2,0.30000000000000004,1e-300]");
    std::setlocale(LC_ALL, saved.c_str());
    EXPECT_EQ(read, "[1.5,0.0025,-12.5,100.0,0.30000000000000004,1e-300]");
}

TEST(JsonReaderTest, SyntaxErrorNamesWhereTheDocumentWentWrong) {
    try {
        // Positions count code points from zero. The opening brace is 0, the square bracket is 6,
        // the second comma is 11, and the closing bracket found where a value was due is 12.
        parse(U"{\"a\": [1, 2,]}");
        FAIL() << "trailing comma was read";
    } catch (const SyntaxError& e) {
        EXPECT_NE(std::string(e.what()).find("position 12"), std::string::npos) << e.what();
    }
}

TEST(JsonReaderTest, LimitErrorsAreJsonErrorsButNotSyntaxErrors) {
    // load lets the limits through unconverted while it converts syntax errors, so the two
    // must be told apart by type.
    try {
        // One digit over the limit in otherwise valid input, so the limit is the only possible
        // complaint. The SyntaxError handler comes first: if LimitError derived from SyntaxError
        // it would be caught there and the test would fail.
        parse(digits(kMaxIntegerDigits + 1));
        FAIL() << "no error";
    } catch (const SyntaxError&) {
        FAIL() << "a limit was reported as a syntax error";
    } catch (const Error& e) {
        EXPECT_NE(dynamic_cast<const LimitError*>(&e), nullptr);
    }
}

TEST(JsonReaderTest, LaterDuplicateKeyReplacesTheEarlierOne) {
    const Value v = parse(U"{\"a\": 1, \"b\": 2, \"\\u0061\": [3], \"b\": 2}");
    ASSERT_TRUE(v.is<Object>());
    EXPECT_EQ(v.get_if<Object>()->size(), 2u);
    EXPECT_EQ(write_canonical(v), "{\"a\":[3],\"b\":2}");
}

TEST(JsonReaderTest, IntegerAndFloatingValuesStayDistinct) {
    const Value one = parse(U"1");
    const Value one_point_zero = parse(U"1.0");
    ASSERT_TRUE(one.is<Integer>());
    ASSERT_TRUE(one_point_zero.is<double>());
    // Equality looks at the kind of value before its amount: 1 and 1.0 are different values, as
    // their written forms are. Code that compares a parsed number must use the kind the document
    // used.
    EXPECT_NE(one, one_point_zero);
    EXPECT_NE(write_canonical(one), write_canonical(one_point_zero));
    EXPECT_NE(parse(U"\"1\""), one);
    EXPECT_TRUE(parse(U"true").is<bool>());
    // An integer has no negative zero, so -0 equals a default-constructed Integer and is later
    // written as 0. The floating -0.0 keeps its sign.
    EXPECT_EQ(parse(U"-0"), Value(Integer{}));
    // The Integer is copied out because the parsed Value is a temporary that ends with this
    // statement; a stored pointer from get_if would dangle. The sign is held apart from the
    // digits, which stay as text, so thirty digits survive without rounding.
    const Integer big = *parse(U"-123456789012345678901234567890").get_if<Integer>();
    EXPECT_TRUE(big.negative);
    EXPECT_EQ(big.digits, "123456789012345678901234567890");
}

TEST(JsonReaderTest, EscapedPairIsOneCodePointAndOtherSurrogatesStayLone) {
    EXPECT_EQ(*parse(U"\"\\ud83d\\ude00\"").get_if<String>(), U"\U0001F600");
    // Only a high surrogate directly followed by a low one is joined. Here the low one comes first
    // and the high one is followed by an ordinary escape, so three separate code points remain.
    const String lone = *parse(U"\"\\ude00\\ud83d\\u0041\"").get_if<String>();
    EXPECT_EQ(lone, (String{char32_t{0xDE00}, char32_t{0xD83D}, U'A'}));
}

// ---------------------------------------------------------------------------------------
// Number forms: the written form in a document and the canonical output.

TEST(JsonWriterTest, EveryNumberFormComesOutCanonically) {
    // Thirty digits are more than a 64-bit integer can hold, so these rows fail if an integer ever
    // passes through a machine type or a double.
    const std::u32string thirty = U"123456789012345678901234567890";
    const struct {
        std::u32string input;
        std::string output;
    } cases[] = {
        {U"0", "0"},
        {U"-0", "0"},
        {thirty, "123456789012345678901234567890"},
        {U"-" + thirty, "-123456789012345678901234567890"},
        {U"1.0", "1.0"},
        {U"1.00", "1.0"},
        {U"10e-1", "1.0"},
        {U"1e2", "100.0"},
        {U"1E2", "100.0"},
        {U"1e+2", "100.0"},
        {U"100.0", "100.0"},
        {U"1.25e+3", "1250.0"},
        {U"1e15", "1000000000000000.0"},
        {U"1e16", "1e+16"},
        {U"12345678901234567.0", "1.2345678901234568e+16"},
        {U"0.0001", "0.0001"},
        {U"0.00001", "1e-05"},
        {U"1e-5", "1e-05"},
        {U"1.5e-7", "1.5e-07"},
        {U"0.30000000000000004", "0.30000000000000004"},
        {U"1e309", "Infinity"},
        {U"-1e309", "-Infinity"},
        {U"1e-400", "0.0"},
        {U"-1e-400", "-0.0"},
        {U"5e-324", "5e-324"},
        {U"2.5e-324", "5e-324"},
        {U"NaN", "NaN"},
        // Beyond the table: the edges of the two forms and the sign.
        {U"0.0", "0.0"},
        {U"-0.0", "-0.0"},
        {U"-1.5", "-1.5"},
        {U"123.456", "123.456"},
        {U"1234567890123456.7", "1234567890123456.8"},
        {U"0.00012345", "0.00012345"},
        {U"0.000012345", "1.2345e-05"},
        {U"1e100", "1e+100"},
        {U"-2.5E-100", "-2.5e-100"},
        // Powers of two whose shortest form lies above the nearest decimal of its length: the
        // gap to the next double down is half the gap up.
        {U"0.000000059604644775390625", "5.960464477539063e-08"},
        {U"618970019642690137449562112.0", "6.189700196426902e+26"},
    };
    // Floats use plain notation from 0.0001 up to below 1e16 and exponent notation outside that
    // range, with a signed exponent of at least two digits: 1e15 gives 1000000000000000.0 and 1e16
    // gives 1e+16. Both writers must agree here, because a lone number has no separators for them
    // to space differently.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.input.begin(), c.input.end()));
        EXPECT_EQ(canonical(c.input), c.output);
        EXPECT_EQ(write_spaced(parse(c.input)), c.output);
    }
}

TEST(JsonWriterTest, FloatingFormsReadBackToTheSameDouble) {
    const double values[] = {
        0.1,           1.0 / 3, 2.0 / 3 * 1e15,          9007199254740993.0,
        1e16,          5e-324,  2.2250738585072014e-308, 1.7976931348623157e308,
        123456.789e-10};
    for (double d : values) {
        for (double v : {d, -d}) {
            // The text has to keep a point or an exponent, or a whole number such as 1e16 would
            // read back as an Integer and fail the type check below. Equality is by bit pattern,
            // so the sign and the last bit are checked too.
            const std::string text = write_canonical(Value(v));
            SCOPED_TRACE(text);
            const Value back = parse(std::u32string(text.begin(), text.end()));
            ASSERT_TRUE(back.is<double>());
            EXPECT_EQ(back, Value(v));
        }
    }
}

// ---------------------------------------------------------------------------------------
// Strings and key order.

TEST(JsonWriterTest, KeysAreOrderedByCodePointNotUtf16) {
    // UTF-16 order would put the astral key before U+E000 and U+FFFF.
    const std::u32string doc =
        U"{\"\\uffff\":1,\"\\ud83d\\ude00\":2,\"\\ue000\":3,\"ab\":4,\"a\":5,\"\":6,\"B\":7}";
    // A prefix sorts before the longer key, the empty key comes first, and B (0x42) precedes a
    // (0x61). U+1F600 is the largest code point and ends the list.
    EXPECT_EQ(canonical(doc),
              "{\"\":6,\"B\":7,\"a\":5,\"ab\":4,\"\\ue000\":3,\"\\uffff\":1,\"\\ud83d\\ude00\":2}");
}

TEST(JsonWriterTest, LoneSurrogatesComeOutAsTheirOwnLowerCaseEscapes) {
    EXPECT_EQ(canonical(U"{\"\\uDBFF\":[\"\\uD800\",\"\\uDFFFx\"]}"),
              "{\"\\udbff\":[\"\\ud800\",\"\\udfffx\"]}");
    std::string out;
    // Calling write_string directly gets a raw 0x1F past the reader, which refuses it inside a
    // string. The output includes the surrounding quotes, escapes 0x7F as well as the control
    // character, and leaves the solidus plain.
    write_string(out, String{char32_t{0xDC00}, U'/', char32_t{0x7F}, char32_t{0x1F}});
    EXPECT_EQ(out, "\"\\udc00/\\u007f\\u001f\"");
}

TEST(JsonWriterTest, RawAndEscapedSpellingsGiveOneCanonicalForm) {
    // The spellings differ in key order, blanks, escapes and number form, and the last repeats k.
    // All of them hold the same values: 1.50, 1.5 and 15e-1 are one double, as are 1E2, 100.0 and
    // 1e+2.
    const std::u32string spellings[] = {
        U"{\"k\": \"caf\u00E9\", \"n\": 1.50, \"m\": 1E2}",
        U"{\"m\":100.0,\"n\":1.5,\"k\":\"caf\\u00E9\"}",
        U"{\r\n  \"n\" : 15e-1,\n  \"k\" : \"caf\\u00e9\",\n  \"m\" : 1e+2, \"k\": "
        U"\"caf\u00E9\"\n}",
    };
    for (const auto& s : spellings) {
        SCOPED_TRACE(std::string(s.begin(), s.end()));
        EXPECT_EQ(canonical(s), "{\"k\":\"caf\\u00e9\",\"m\":100.0,\"n\":1.5}");
    }
}

TEST(JsonWriterTest, VariedDocumentSurvivesWriteReadWrite) {
    const std::u32string doc =
        UR"({
        "files": [{"path": "a/b", "sha256": "00ff", "size": 123456789012345678901234567890,
                   "url": "https://x/y?z=1&w=\u00e9"}, {}],
        "nested": {"sig": "kept", "deep": [[[[]]], {"": null}], "f": [-0.0, 1e-7, NaN, -Infinity]},
        "text": "tab\there \"quoted\" back\\slash \ud800 \ud83d\ude00",
        "flags": [true, false], "neg": -42
    })";
    const Value first = parse(doc);
    const std::string written = write_canonical(first);
    // Widening the text byte by byte is only right because the writer emits pure ASCII. A UTF-8
    // sequence in the output would be split into several wrong characters here.
    const Value second = parse(std::u32string(written.begin(), written.end()));
    // The document contains a NaN, so this holds only because doubles are compared by their bits;
    // ordinary floating comparison would make the two values unequal.
    EXPECT_EQ(second, first);
    EXPECT_EQ(write_canonical(second), written);
    const std::string spaced = write_spaced(first);
    EXPECT_EQ(parse(std::u32string(spaced.begin(), spaced.end())), first);
}

TEST(JsonWriterTest, SpacedFormIsTheFloorFileByteForm) {
    Object floor;
    floor[U"hub"] = String(U"1.2.3");
    floor[U"path:0123456789abcdef"] = String(U"0.9.1");
    const std::string bytes = write_spaced(Value(floor));
    EXPECT_EQ(bytes, "{\"hub\": \"1.2.3\", \"path:0123456789abcdef\": \"0.9.1\"}");
    // The spaced form puts one blank after each colon and comma, none inside empty containers, and
    // no newline at the end. The two members take 15 and 32 bytes, the separator 2 and the braces
    // 1 more, with the opening brace counted in the first 15.
    EXPECT_EQ(bytes.size(), 50u);
    EXPECT_EQ(write_spaced(Value(Object{})), "{}");
    EXPECT_EQ(canonical(U"{\"x\":{\"b\":[1,{}],\"a\":[]}}"), "{\"x\":{\"a\":[],\"b\":[1,{}]}}");
    EXPECT_EQ(write_spaced(parse(U"{\"x\":{\"b\":[1,{}],\"a\":[]}}")),
              "{\"x\": {\"a\": [], \"b\": [1, {}]}}");
}

TEST(JsonWriterTest, WritesEveryDepthTheReaderAcceptsAndRefusesDeeper) {
    const Value deepest = parse(nested(kMaxDepth, U"[", U"]"));
    EXPECT_EQ(write_canonical(deepest).size(), 2 * kMaxDepth);

    // Built by hand because parse would refuse this depth. The start value is already one level,
    // and each pass wraps it in another, so kMaxDepth passes give kMaxDepth + 1 levels.
    Value too_deep = Array{};
    for (std::size_t i = 0; i < kMaxDepth; ++i) too_deep = Array{std::move(too_deep)};
    EXPECT_THROW(write_canonical(too_deep), LimitError);
    EXPECT_THROW(write_spaced(too_deep), LimitError);
}

TEST(JsonWriterTest, RefusesValuesNoDocumentCanHold) {
    // Integer holds its digits as free text, so the writer has to check them itself: a leading
    // zero, no digits at all and an exponent would each produce invalid or altered JSON. A
    // negative zero is the one odd form it accepts, and it drops the sign.
    EXPECT_THROW(write_canonical(Value(Integer{false, "007"})), Error);
    EXPECT_THROW(write_canonical(Value(Integer{false, ""})), Error);
    EXPECT_THROW(write_canonical(Value(Integer{true, "1e3"})), Error);
    EXPECT_THROW(write_canonical(Value(String(1, char32_t{0x110000}))), Error);
    EXPECT_EQ(write_canonical(Value(Integer{true, "0"})), "0");
}

// ---------------------------------------------------------------------------------------
// Value access and equality.

TEST(JsonValueTest, MissingMemberAndNonObjectReadAsNull) {
    const Value doc = parse(U"{\"a\": {\"b\": 2}, \"n\": null}");
    EXPECT_EQ(doc[U"a"][U"b"], Value(Integer{false, "2"}));
    EXPECT_TRUE(doc[U"missing"].is<Null>());
    // Lookup on something that is not an object gives Null instead of throwing, so a chain of keys
    // can be followed without testing each step. Arrays count as non-objects: the key 0 does not
    // select an element.
    EXPECT_TRUE(doc[U"a"][U"b"][U"c"].is<Null>());
    EXPECT_TRUE(parse(U"[1]")[U"0"].is<Null>());
}

TEST(JsonValueTest, DoublesCompareByBitPattern) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // This is the reverse of the language's own rule, where NaN differs from itself and 0.0 equals
    // -0.0. It makes a value with NaN equal to its copy, and it applies inside arrays and objects
    // too.
    EXPECT_EQ(Value(nan), Value(nan));
    EXPECT_NE(Value(0.0), Value(-0.0));
    EXPECT_NE(Value(1.0), Value(Integer{false, "1"}));
    EXPECT_EQ(parse(U"[NaN, {\"a\": -0.0}]"), parse(U"[NaN,{\"a\":-0.0}]"));
    EXPECT_NE(parse(U"[{\"a\": -0.0}]"), parse(U"[{\"a\": 0.0}]"));
    // A character literal decays to a pointer, which C++ can also convert to bool, so this pins
    // down that the literal becomes a String.
    EXPECT_EQ(Value(U"text"), Value(String(U"text")));
}

}  // namespace
}  // namespace updater::json
