/*
 * Checks how version texts are split into numbers, ordered, and used to choose a release. The
 * version_parts tests fix the reading of a single text, and the is_older table shows the same
 * rules at work between two texts. The tests for highest and is_unsafe then cover decisions over
 * versions that may be absent or empty, where an empty text is treated differently from a zero
 * version.
 */
#include "updater/version/version.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace updater::version {
namespace {

using manifest::FileEntry;
using manifest::Manifest;

using detail::version_parts;

// The expected numbers are strings, since a part may be longer than an integer type can hold. They
// are in ASCII digits without leading zeros, whatever script the input used.
struct Reading {
    const char* name;
    std::string text;
    std::vector<std::string> numbers;
    bool tagged;
};

TEST(VersionPartsTest, ReadsLeadingNumbersAndTagFlag) {
    // A tag ends the numbers: in "1.2.3-rc.1" the final 1 belongs to the tag and is not a fourth
    // number. A part that does not start with a digit reads as 0 and sets the flag, so "vv1" loses
    // one v and the remaining "v1" gives {"0"}, tagged.
    const Reading cases[] = {
        {"plain", "1.2.0", {"1", "2", "0"}, false},
        {"lower v dropped", "v2.0", {"2", "0"}, false},
        {"upper V dropped", "V2.0", {"2", "0"}, false},
        {"only one v dropped", "vv1", {"0"}, true},
        {"pre-release tag", "1.2.0-rc1", {"1", "2", "0"}, true},
        {"tag parts add no numbers", "1.2.3-rc.1", {"1", "2", "3"}, true},
        {"build metadata is not a tag", "1.2.3+build.7", {"1", "2", "3"}, false},
        {"empty part reads as zero", "1..2", {"1", "0", "2"}, false},
        {"empty text", "", {"0"}, false},
        {"blank text", " \t\u3000", {"0"}, false},
        {"surrounding unicode space trimmed", "\u00a0 1.2\u2028", {"1", "2"}, false},
        {"tag without numbers", "rc1", {"0"}, true},
        {"leading zeros do not count", "007.00", {"7", "0"}, false},
        {"arabic-indic digits", "\u0661.\u0662", {"1", "2"}, false},
        {"mixed digit scripts in one number", "1\uff12\u0663", {"123"}, false},
        {"superscript two is not a digit", "1.\u00b2", {"1", "0"}, true},
        {"invalid utf-8 is a tag, not a failure", "1.2\xff", {"1", "2"}, true},
    };
    for (const Reading& c : cases) {
        SCOPED_TRACE(c.name);
        const detail::VersionParts parts = version_parts(c.text);
        EXPECT_EQ(parts.numbers, c.numbers);
        EXPECT_EQ(parts.tagged, c.tagged);
    }
}

TEST(VersionPartsTest, NumbersOfAnyLengthKeepTheirValue) {
    // No built-in integer holds 5000 nines, so this fails if a part is ever converted to a
    // fixed-width number.
    const std::string huge(5000, '9');
    const detail::VersionParts parts = version_parts("1." + huge + ".3");
    // ASSERT rather than EXPECT, because the next line indexes numbers[1] and must not run when
    // parts are lacking.
    ASSERT_EQ(parts.numbers.size(), 3u);
    EXPECT_EQ(parts.numbers[1], huge);
}

enum class Rank { Older, Equal, Newer };

struct Order {
    const char* name;
    std::string a;
    std::string b;
    // Where a stands relative to b; Older means that a is the older of the two.
    Rank a_is;
};

TEST(IsOlderTest, OrdersVersionsByNumbersThenTag) {
    const std::string thirty = "123456789012345678901234567890";
    const std::string thirty_plus_one = "123456789012345678901234567891";
    // The first number decides, 1 against 2, although long_a is the longer text and has the larger
    // second part.
    const std::string long_a = "1." + std::string(4000, '9');
    const std::string long_b = "2." + std::string(3999, '9');
    const Order cases[] = {
        {"v prefix ignored", "2.0", "v2.0", Rank::Equal},
        {"V prefix ignored", "V2.0", "2.0", Rank::Equal},
        {"build metadata ignored", "2.0+build5", "2.0", Rank::Equal},
        {"missing parts pad with zeros", "1.2", "1.2.0", Rank::Equal},
        {"leading zeros ignored", "1.02", "1.2", Rank::Equal},
        {"numeric not textual", "1.9", "1.10", Rank::Older},
        {"same version", "1.2.0", "1.2.0", Rank::Equal},
        {"pre-release below its release", "1.2.0-rc1", "1.2.0", Rank::Older},
        {"tags themselves never compared", "1.2.0-rc1", "1.2.0-beta", Rank::Equal},
        {"dotted tag below release", "1.2.3-rc.1", "1.2.3", Rank::Older},
        {"dotted tags equal", "1.2.3-rc.1", "1.2.3-rc.2", Rank::Equal},
        {"pre-release above older release", "1.2.3-rc.1", "1.2.2", Rank::Newer},
        {"empty part equals zero", "1..2", "1.0.2", Rank::Equal},
        {"empty text equals zero", "", "0", Rank::Equal},
        {"text without digits is a tagged zero", "abc", "0", Rank::Older},
        {"thirty digits by value", thirty, thirty_plus_one, Rank::Older},
        {"more digits is larger", "99999999999999999999", "100000000000000000000", Rank::Older},
        {"beyond 64 bits not wrapped", "18446744073709551616", "18446744073709551615", Rank::Newer},
        {"thousands of digits", long_a, long_b, Rank::Older},
        {"arabic-indic equals ascii", "\u0661.\u0662", "1.2", Rank::Equal},
        {"full-width equals ascii", "\uff11.\uff11\uff10", "1.10", Rank::Equal},
        {"superscript is a tag", "1.\u00b2", "1.0", Rank::Older},
    };
    for (const Order& c : cases) {
        SCOPED_TRACE(c.name);
        // Both directions are asked because one call cannot tell Equal from Newer: is_older(a, b)
        // is false for both. An Equal row needs false twice.
        EXPECT_EQ(is_older(c.a, c.b), c.a_is == Rank::Older);
        EXPECT_EQ(is_older(c.b, c.a), c.a_is == Rank::Newer);
    }
}

TEST(HighestTest, PicksNewestPresentValueAndKeepsTheEarlierOnATie) {
    using V = std::optional<std::string_view>;
    EXPECT_EQ(highest({std::nullopt, V("1.2")}), "1.2");
    // This pair and its swap below show that position settles a tie, and that the winner comes
    // back as it was spelled, with or without the v.
    EXPECT_EQ(highest({V("1.2"), V("v1.2")}), "1.2");
    EXPECT_EQ(highest({V("v1.2"), V("1.2")}), "v1.2");
    EXPECT_EQ(highest({V("1.2"), V("1.10")}), "1.10");
    EXPECT_EQ(highest({V("1.3.0"), V("1.2.0")}), "1.3.0");
    // An empty text is passed over like a missing value, even though is_older reads it as zero.
    EXPECT_EQ(highest({V(""), std::nullopt}), std::nullopt);
    EXPECT_EQ(highest({}), std::nullopt);
    // A blank text is not skipped: it is a version, zero.
    EXPECT_EQ(highest({V(" "), std::nullopt}), " ");
}

TEST(IsUnsafeTest, OnlyWhenThereIsSomewhereSafeToGo) {
    struct Case {
        const char* name;
        std::optional<std::string> installed;
        std::string min_safe;
        std::string version;
        bool unsafe;
    };
    // Being below the floor is not enough: installed "1.0" with floor "1.5" is unsafe when the
    // manifest offers "2.0", but not when it offers "1.4", which is below the floor too. The last
    // row relies on the tag rule, by which "1.5-rc1" is older than "1.5".
    const Case cases[] = {
        {"below floor with a fix available", "1.0", "1.5", "2.0", true},
        {"manifest itself below floor", "1.0", "1.5", "1.4", false},
        {"equal to floor is not below", "1.5", "1.5", "2.0", false},
        {"nothing installed", std::nullopt, "1.5", "2.0", false},
        {"empty installed", "", "1.5", "2.0", false},
        {"no floor in manifest", "1.0", "", "2.0", false},
        {"pre-release of the floor is below it", "1.5-rc1", "1.5", "1.5", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only version and min_safe vary between rows; the other fields are fixed filler.
        const Manifest m(
            {.version = c.version,
             .runtime_version = "3.11",
             .files = {FileEntry({"a", std::string(64, '0'), 1, "https://127.0.0.1/a"})},
             .min_safe = c.min_safe});
        // The view points into c.installed, which outlives the call. An empty string stays a
        // present value here, so that row differs from the one with nothing installed.
        const std::optional<std::string_view> installed =
            c.installed ? std::optional<std::string_view>(*c.installed) : std::nullopt;
        EXPECT_EQ(is_unsafe(installed, m), c.unsafe);
    }
}

}  // namespace
}  // namespace updater::version
