/*
 * Table tests for the functions that tidy single parts of a manifest, called directly on parsed
 * JSON with no signature in play. Two kinds of outcome are kept apart: clean_notes, clean_released
 * and clean_min_safe answer unusable input with an empty result, while clean_bundle refuses it
 * unless the value is unset. The helpers turn UTF-8 literals into JSON values, and the table rows
 * pair an input with the result it must give.
 */
#include "test_support.h"

namespace updater::manifest {
namespace {

using namespace test_support;

// Decoding here lets the tables be written in UTF-8 while the code under test counts code points.
json::Value str(std::string_view utf8) { return json::Value(text::decode_utf8(utf8)); }

std::string repeat(std::string_view s, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += s;
    return out;
}

json::Value strings(std::initializer_list<std::string> items) {
    json::Array a;
    for (const auto& s : items) a.push_back(str(s));
    return json::Value(std::move(a));
}

TEST(CleanNotesTest, Table) {
    json::Array thirteen, numbers_then_text;
    std::vector<std::string> first_twelve;
    // Index 12 is the thirteenth item and the first to be cut: first_twelve stops at "note 11",
    // and in numbers_then_text it is the lone string behind twelve numbers. Cutting first leaves
    // only numbers, which are then dropped, so the result is empty; dropping first would have let
    // "kept?" through.
    for (int i = 0; i < 13; ++i) {
        thirteen.push_back(str("note " + std::to_string(i)));
        if (i < 12) first_twelve.push_back("note " + std::to_string(i));
        numbers_then_text.push_back(i < 12 ? json::Value(json::Integer{false, "1"}) : str("kept?"));
    }
    // White space is flattened and trimmed before the cut at 200 code points and not trimmed again
    // after it: 199 letters, a blank and a y make 201, and the 200 that stay end in the blank.
    const struct {
        const char* case_name;
        json::Value raw;
        std::vector<std::string> want;
    } rows[] = {
        {"absent or null", json::Value(), {}},
        {"a string", str("fixed"), {}},
        {"an object", doc(R"({"a":"b"})"), {}},
        {"a number", doc("3"), {}},
        {"thirteen notes give the first twelve", json::Value(thirteen), first_twelve},
        {"the cut comes before dropping", json::Value(numbers_then_text), {}},
        {"runs of blanks, tabs and line breaks flatten", strings({"  a\tb\n"}), {"a b"}},
        {"only blanks and line breaks are dropped", strings({" \n \r\n", "", "x"}), {"x"}},
        {"Unicode white space flattens too", strings({"a\u3000\u2028 b\u0085"}), {"a b"}},
        {"other control characters stay",
         strings({"a\x01"
                  "b\x7f"}),
         {"a\x01"
          "b\x7f"}},
        {"non-strings are dropped in place", doc(R"([1,"a",null,"b",["c"]])"), {"a", "b"}},
        {"250 letters keep 200", strings({std::string(250, 'x')}), {std::string(200, 'x')}},
        {"the cut counts code points",
         strings({repeat("\xc3\xa9", 250)}),
         {repeat("\xc3\xa9", 200)}},
        {"the cut may end in a blank",
         strings({std::string(199, 'x') + " y"}),
         {std::string(199, 'x') + " "}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.case_name);
        EXPECT_EQ(detail::clean_notes(row.raw), row.want);
    }
}

TEST(CleanReleasedTest, Table) {
    // Only the first ten characters after trimming count, and they must read as four digits, two
    // digits and two digits with hyphens between. 2024-05-01T12:00:00Z thus gives its date,
    // 2024-99-99 passes because no calendar is consulted, and 2024-05-0 is one character short.
    const struct {
        const char* case_name;
        json::Value raw;
        std::string want;
    } rows[] = {
        {"blanks around", str(" 2024-05-01\t"), "2024-05-01"},
        {"time behind the date", str("2024-05-01T12:00:00Z"), "2024-05-01"},
        {"only the shape is checked", str("2024-99-99"), "2024-99-99"},
        {"full-width digits kept as written",
         str("\uff12\uff10\uff12\uff14-\uff10\uff15-\uff10\uff11"),
         "\uff12\uff10\uff12\uff14-\uff10\uff15-\uff10\uff11"},
        {"unpadded month and day", str("2024-5-1"), ""},
        {"nine characters", str("2024-05-0"), ""},
        {"slashes", str("2024/05/01"), ""},
        {"letters for digits", str("2024-O5-01"), ""},
        {"a number", doc("20240501"), ""},
        {"null", json::Value(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.case_name);
        EXPECT_EQ(detail::clean_released(row.raw), row.want);
    }
}

TEST(CleanMinSafeTest, Table) {
    // The limit of 40 counts characters, not bytes: 40 Arabic-Indic digits take 80 bytes and pass.
    // The tag has a limit of its own, 32 characters: "1-" with 33 letters has only 35 in total, so
    // it is this second limit that rejects it.
    const struct {
        const char* case_name;
        json::Value raw;
        std::string want;
    } rows[] = {
        {"three numbers", str("1.2.3"), "1.2.3"},
        {"pre-release tag", str("1.2.3-rc.1"), "1.2.3-rc.1"},
        {"four numbers and build tag", str("1.2.3.4+build.7"), "1.2.3.4+build.7"},
        {"lower-case v", str("v1.2.3-rc.1"), "v1.2.3-rc.1"},
        {"one number", str("7"), "7"},
        {"blanks around are trimmed", str("\u00a0 1.2.3 \n"), "1.2.3"},
        {"Arabic-Indic digits", str("\xd9\xa1.\xd9\xa2.\xd9\xa3"), "\xd9\xa1.\xd9\xa2.\xd9\xa3"},
        {"exactly 40 characters", str(std::string(40, '1')), std::string(40, '1')},
        {"32-character tag", str("1-" + std::string(32, 'a')), "1-" + std::string(32, 'a')},
        {"41 characters", str(std::string(41, '1')), ""},
        {"40 two-byte digits are 40 characters", str(repeat("\xd9\xa3", 40)),
         repeat("\xd9\xa3", 40)},
        {"41 two-byte digits", str(repeat("\xd9\xa3", 41)), ""},
        {"33-character tag", str("1-" + std::string(33, 'a')), ""},
        {"capital V", str("V1.2.3"), ""},
        {"hyphen with nothing behind", str("1.2.3-"), ""},
        {"five numbers", str("1.2.3.4.5"), ""},
        {"underscore in the tag", str("1.2.3-rc_1"), ""},
        {"non-ASCII letter in the tag", str("1.2-r\xc3\xa9"), ""},
        {"empty number", str("1..2"), ""},
        {"trailing dot", str("1.2."), ""},
        {"no digits", str("v"), ""},
        {"empty", str(""), ""},
        {"a number", doc("1.5"), ""},
        {"null", json::Value(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.case_name);
        EXPECT_EQ(detail::clean_min_safe(row.raw), row.want);
    }
}

TEST(CleanBundleTest, UnsetValuesMeanAPerFileRelease) {
    const FileEntry e({"a", kDigest, 1, "https://h/a"});
    const std::vector<std::vector<FileEntry>> counts = {{}, {e}, {e, e}};
    for (const auto& raw : {json::Value(), json::Value(json::Null{}), str("")}) {
        // An unset value gives an empty name whatever the number of files; the demand for exactly
        // one file starts only once a value is given.
        for (const auto& files : counts) EXPECT_EQ(detail::clean_bundle(raw, files), "");
    }
}

TEST(CleanBundleTest, Table) {
    const FileEntry e({"hub.zip", kDigest, 1, "https://h/hub.zip"});
    const std::vector<FileEntry> one{e}, two{e, e}, none{};
    const struct {
        const char* case_name;
        json::Value raw;
        // Refers to one, two or none above, which outlive the table.
        const std::vector<FileEntry>& files;
        const char* want;  // nullptr: refused
    } rows[] = {
        {"name with blanks around", str(" OstrelHub.app\t"), one, "OstrelHub.app"},
        {"two files", str("OstrelHub.app"), two, nullptr},
        {"no files", str("OstrelHub.app"), none, nullptr},
        {"false", doc("false"), one, nullptr},
        {"zero", doc("0"), one, nullptr},
        {"empty array", doc("[]"), one, nullptr},
        {"empty object", doc("{}"), one, nullptr},
        {"only blanks", str("   "), one, nullptr},
        {"only the ending", str(".app"), one, nullptr},
        {"leading dot", str(".Hub.app"), one, nullptr},
        {"slash", str("a/Hub.app"), one, nullptr},
        {"backslash", str("a\\Hub.app"), one, nullptr},
        {"colon", str("a:Hub.app"), one, nullptr},
        {"upper-case ending", str("Hub.APP"), one, nullptr},
        {"no ending", str("Hub"), one, nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.case_name);
        if (row.want) {
            EXPECT_EQ(detail::clean_bundle(row.raw, row.files), row.want);
        } else {
            // The false expects a refusal that carries no underlying exception as its cause.
            expect_refusal([&] { detail::clean_bundle(row.raw, row.files); }, kMalformed, false);
        }
    }
}

TEST(CleanFileEntryTest, TrimsAndLowersButIgnoresTheIndexAndOtherMembers) {
    // Inside the raw strings \t and \n stay two characters each; the JSON reader turns them into
    // the tab and line break that have to be trimmed from the url.
    const json::Value raw = doc(R"({"path":" a/b ","sha256":"  )" + std::string(64, 'E') +
                                R"( ","size":5,"url":"\thttps://h/a\n","extra":{"x":1}})");
    const FileEntry want({"a/b", std::string(64, 'e'), 5, "https://h/a"});
    EXPECT_EQ(detail::clean_file_entry(raw, 0), want);
    EXPECT_EQ(detail::clean_file_entry(raw, 99), want);
}

}  // namespace
}  // namespace updater::manifest
