/*
 * Checks the value behaviour of FileEntry and Manifest: construction from a Fields aggregate,
 * equality, std::hash, stream output and the limits on assignment. The assignment rules are
 * settled at compile time, so breaking one stops the build before a test runs. At run time, the
 * tests compare a reference record with variants that differ in one respect, and require equality
 * and hash to agree each time. Records are built directly here, without parsing or signatures, so
 * short digests and repeated entries can serve as test data.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <sstream>
#include <type_traits>

#include "updater/manifest/manifest.h"

namespace updater::manifest {
namespace {

// A field cannot be assigned, but a whole record can: records sort and live in containers.
template <class Entry>
concept path_assignable = requires(Entry entry) {
    // If this assignment does not compile, the concept is false and the build goes on. An accessor
    // returning a plain std::string by value would satisfy it, since a temporary string can be
    // assigned to, so the assertion below rules out that return type as well as a mutable
    // reference.
    entry.path() = std::string();
};
template <class Record>
concept files_assignable = requires(Record m) {
    m.files() = std::vector<FileEntry>();
};
template <class Record>
concept bundle_assignable = requires(Record m) {
    m.bundle() = std::string();
};
// The negations pass only while each accessor gives read-only access; handing out a mutable
// reference to files, for instance, would let a caller change a finished Manifest.
static_assert(!path_assignable<FileEntry> && !files_assignable<Manifest> &&
              !bundle_assignable<Manifest>);
// The match is exact: a reference return or a narrower integer type would fail here, even though
// callers might still compile.
static_assert(std::is_same_v<decltype(std::declval<FileEntry>().size()), std::uint64_t>);
// Declaring the data members const would also block changes to single fields, but it would delete
// these assignment operators, which sorting and vector erasure depend on.
static_assert(std::is_copy_assignable_v<FileEntry> && std::is_move_assignable_v<FileEntry>);
static_assert(std::is_copy_assignable_v<Manifest> && std::is_move_assignable_v<Manifest>);

// Written positionally, while the next test names the fields. Their equality therefore also pins
// the order of FileEntry::Fields: path, sha256, size, url.
const FileEntry kEntry({"a/b.txt", std::string(64, 'a'), 12, "https://h.example/a"});

TEST(FileEntryTest, EqualValuesAreEqualAndHashAlike) {
    const FileEntry same({.path = "a/b.txt",
                          .sha256 = std::string(64, 'a'),
                          .size = 12,
                          .url = "https://h.example/a"});
    EXPECT_EQ(kEntry, same);
    EXPECT_EQ(std::hash<FileEntry>{}(kEntry), std::hash<FileEntry>{}(same));
}

TEST(FileEntryTest, AnyChangedFieldMakesAnotherRecord) {
    // Each row changes one field of kEntry. The two letter-case rows show that paths and digests
    // are compared byte for byte, with no folding: 'A' repeated 64 times is a different digest
    // from 'a' repeated 64 times, although both spell the same hex value.
    const struct {
        const char* fault;
        FileEntry::Fields other;
    } rows[] = {
        {"path differs", {"a/c.txt", std::string(64, 'a'), 12, "https://h.example/a"}},
        {"path differs only in letter case",
         {"A/b.txt", std::string(64, 'a'), 12, "https://h.example/a"}},
        {"digest differs in letter case",
         {"a/b.txt", std::string(64, 'A'), 12, "https://h.example/a"}},
        {"size differs", {"a/b.txt", std::string(64, 'a'), 13, "https://h.example/a"}},
        {"url differs", {"a/b.txt", std::string(64, 'a'), 12, "https://h.example/b"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const FileEntry other(row.other);
        EXPECT_NE(kEntry, other);
        // Unequal values may share a hash in general, so this is stricter than std::hash demands.
        // It holds for these chosen rows and catches a field left out of the hash.
        EXPECT_NE(std::hash<FileEntry>{}(kEntry), std::hash<FileEntry>{}(other));
    }
}

TEST(FileEntryTest, TextFormNamesEveryFieldInOrder) {
    std::ostringstream out;
    // The apostrophe in the path must come out as \' so that it cannot be taken for the closing
    // quote. The two-character digest shows that the constructor does not insist on 64 digits.
    out << FileEntry({"it's/a", "ab", 7, "https://h/x"});
    EXPECT_EQ(out.str(), R"(FileEntry(path='it\'s/a', sha256='ab', size=7, url='https://h/x'))");
}

TEST(ManifestTest, OptionalFieldsDefaultToEmpty) {
    // Designated initializers leave out notes, released, min_safe and bundle, which then take the
    // defaults of Manifest::Fields.
    const Manifest bare({.version = "1.0", .runtime_version = "3.11", .files = {kEntry}});
    EXPECT_TRUE(bare.notes().empty());
    EXPECT_EQ(bare.released(), "");
    EXPECT_EQ(bare.min_safe(), "");
    EXPECT_EQ(bare.bundle(), "");
    // The same record with all seven fields spelled out, so an omitted field and an explicitly
    // empty one must be indistinguishable to both equality and hash.
    const Manifest explicit_defaults({"1.0", "3.11", {kEntry}, {}, "", "", ""});
    EXPECT_EQ(bare, explicit_defaults);
    EXPECT_EQ(std::hash<Manifest>{}(bare), std::hash<Manifest>{}(explicit_defaults));
}

TEST(ManifestTest, EqualityAndHashCoverEveryField) {
    const Manifest base({"1.0", "3.11", {kEntry}, {"a", "b"}, "2024-05-01", "0.9", ""});
    // Differs from kEntry in size alone, 13 against 12, to prove that Manifest compares the
    // contents of its entries and not just their number or paths.
    const FileEntry other_entry({"a/b.txt", std::string(64, 'a'), 13, "https://h.example/a"});
    const struct {
        const char* fault;
        Manifest::Fields other;
    } rows[] = {
        {"version", {"1.1", "3.11", {kEntry}, {"a", "b"}, "2024-05-01", "0.9", ""}},
        {"runtime_version", {"1.0", "3.12", {kEntry}, {"a", "b"}, "2024-05-01", "0.9", ""}},
        {"an entry's size", {"1.0", "3.11", {other_entry}, {"a", "b"}, "2024-05-01", "0.9", ""}},
        {"one more entry", {"1.0", "3.11", {kEntry, kEntry}, {"a", "b"}, "2024-05-01", "0.9", ""}},
        {"notes order", {"1.0", "3.11", {kEntry}, {"b", "a"}, "2024-05-01", "0.9", ""}},
        {"a note fewer", {"1.0", "3.11", {kEntry}, {"a"}, "2024-05-01", "0.9", ""}},
        {"released", {"1.0", "3.11", {kEntry}, {"a", "b"}, "2024-05-02", "0.9", ""}},
        {"min_safe", {"1.0", "3.11", {kEntry}, {"a", "b"}, "2024-05-01", "", ""}},
        {"bundle", {"1.0", "3.11", {kEntry}, {"a", "b"}, "2024-05-01", "0.9", "X.app"}},
    };
    // The equal case comes first: without it, a comparison that called all records different would
    // pass the loop below.
    EXPECT_EQ(base, (Manifest({"1.0", "3.11", {kEntry}, {"a", "b"}, "2024-05-01", "0.9", ""})));
    // Lists count by order and by length, so swapped notes or a second copy of kEntry make another
    // manifest. The row with two copies also shows that the constructor accepts a repeated path.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.fault);
        const Manifest other(row.other);
        EXPECT_NE(base, other);
        EXPECT_NE(std::hash<Manifest>{}(base), std::hash<Manifest>{}(other));
    }
}

TEST(ManifestTest, TextFormNamesEveryFieldInOrder) {
    std::ostringstream out;
    out << Manifest({"1.0",
                     "3.11",
                     {FileEntry({"a", "ab", 1, "https://h/a"})},
                     {"n1", "n2"},
                     "2024-05-01",
                     "",
                     "X.app"});
    // Entries inside the list use their own text form, and an empty field such as min_safe is
    // still printed, as ''.
    EXPECT_EQ(
        out.str(),
        "Manifest(version='1.0', runtime_version='3.11', "
        "files=[FileEntry(path='a', sha256='ab', size=1, url='https://h/a')], notes=['n1', 'n2'], "
        "released='2024-05-01', min_safe='', bundle='X.app')");
}

}  // namespace
}  // namespace updater::manifest
