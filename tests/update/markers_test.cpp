/*
 * Checks the small files that record an install's version, and the version floor kept outside it.
 * The marker tests write through write_markers or write_markers_only into a scratch app directory
 * and read back with read_marker or straight from disk, often comparing snapshots to show that
 * nothing else changed. They fix the write order (bundle marker, runtime marker, manifest copy)
 * and which failures are raised or swallowed. The last tests cover product_key, which names an
 * install, and record_floor, which stores a version under that name.
 */
#include "updater/update/markers.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "tests/support/bounded_child.h"
#include "tests/support/temp_tree.h"
#include "updater/errors/errors.h"
#include "updater/floor/floor.h"

namespace updater::update {
namespace {

using errors::UpdateError;
using errors::detail::cause_of;
using floor::floor_path;
using floor::read_floor;
using manifest::FileEntry;
using manifest::Manifest;

using detail::read_marker;
using detail::write_markers;
using test_support::read_text;
using test_support::run_bounded;
using test_support::ScopedEnv;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

constexpr const char* kWriteFailed = "the update could not record its version and was not applied";

// The marker and floor tests depend on the two versions only; the single file entry is there to
// fill the list and is never fetched.
Manifest manifest(std::string version, std::string runtime = "3.11.7") {
    return Manifest({.version = std::move(version),
                     .runtime_version = std::move(runtime),
                     .files = {FileEntry({"a", std::string(64, '0'), 1, "https://127.0.0.1/a"})}});
}

class MarkersTest : public ::testing::Test {
protected:
    // tmp has to be declared before app, since members are initialised in the order of declaration
    // and app is built from tmp.
    TempDir tmp;
    fs::path app = tmp / "app";
    void SetUp() override { fs::create_directory(app); }
};

TEST_F(MarkersTest, MarkersHoldTheVersionsCharacterForCharacter) {
    // The files are compared whole, so a line end added by the writer would fail here.
    write_markers(app, manifest("1.2.0-\u00e9", "3.11"), {.manifest_text = "{\"doc\": 1}"});
    EXPECT_EQ(read_text(app / ".ostrel-bundle-version"), "1.2.0-\u00e9");
    EXPECT_EQ(read_text(app / ".ostrel-runtime-version"), "3.11");
    EXPECT_EQ(read_text(app / ".ostrel-manifest.json"), "{\"doc\": 1}");

    // Neither byte is valid UTF-8 here: 0xff never is, and 0xc3 needs a continuation byte but
    // meets a quote. Each becomes one U+FFFD in the copy. The second call also shows that existing
    // files are replaced.
    write_markers(app, manifest("1.2.1"), {.manifest_text = "{\"doc\": \"\xff\xc3\"}"});
    EXPECT_EQ(read_text(app / MANIFEST_COPY), "{\"doc\": \"\uFFFD\uFFFD\"}");
}

TEST_F(MarkersTest, NoTextLeavesAnExistingCopyAlone) {
    write_text(app / MANIFEST_COPY, "from an earlier release");
    // A missing text and an empty one mean the same: the copy isn't touched, though the version
    // markers are still written.
    for (const std::optional<std::string>& text :
         {std::optional<std::string>(), std::optional<std::string>("")}) {
        write_markers(app, manifest("2.0"), {.manifest_text = text});
        EXPECT_EQ(read_text(app / MANIFEST_COPY), "from an earlier release");
    }
    EXPECT_EQ(read_text(app / BUNDLE_MARKER), "2.0");
}

TEST_F(MarkersTest, ReadTrimsUnicodeWhiteSpaceAndTreatsBlankAsAbsent) {
    // Trimming works on decoded characters, not on ASCII blanks alone: U+00A0, U+3000 and U+2029
    // go too. In the last row 0xff decodes to U+FFFD, which isn't white space, so it stays while
    // the line end after it is removed.
    const std::pair<const char*, std::pair<std::string, std::optional<std::string>>> cases[] = {
        {"trailing line end", {"1.2.3\n", "1.2.3"}},
        {"surrounding blanks", {"  1.2.3\t", "1.2.3"}},
        {"unicode spaces", {"\u00a0\u30001.2.3\u2029", "1.2.3"}},
        {"inner blank kept", {"1.2 beta", "1.2 beta"}},
        {"empty", {"", std::nullopt}},
        {"white space only", {" \r\n\u3000", std::nullopt}},
        {"invalid utf-8 read leniently", {"1.2\xff\n", "1.2\uFFFD"}},
    };
    for (const auto& [name, io] : cases) {
        SCOPED_TRACE(name);
        write_text(app / BUNDLE_MARKER, io.first);
        EXPECT_EQ(read_marker(app, BUNDLE_MARKER), io.second);
    }
}

TEST_F(MarkersTest, MissingOrUnreadableMarkersAreAbsentButOtherTestErrorsPass) {
    // Four ways to have no marker: no such file, a directory at its name, an app path that is
    // itself a file, and a link that points to itself.
    EXPECT_EQ(read_marker(app, BUNDLE_MARKER), std::nullopt);
    fs::create_directory(app / RUNTIME_MARKER);
    EXPECT_EQ(read_marker(app, RUNTIME_MARKER), std::nullopt);
    write_text(tmp / "file", "x");
    EXPECT_EQ(read_marker(tmp / "file", BUNDLE_MARKER), std::nullopt);
    fs::create_symlink(app / "loop", app / "loop");
    EXPECT_EQ(read_marker(app, "loop"), std::nullopt);
    // A name of 300 characters is longer than common file systems allow for one component. That
    // error says nothing about whether a marker exists, so it is thrown and not turned into
    // nullopt.
    EXPECT_THROW(read_marker(app, std::string(300, 'n')), fs::filesystem_error);
}

// Each row plants something at the bundle marker's name that is not a regular file. Reading
// it must neither wait (a named pipe without a writer) nor read without end (a link to
// /dev/zero): it is unreadable. Writing over it must not wait either and never puts a byte
// into it; the entry stays, so the next read meets it again. Each call runs in a child that is
// killed should it not return.
TEST_F(MarkersTest, WhatIsNotARegularFileAtAMarkerNameIsUnreadableAndNeverWaitedOn) {
    const fs::path marker = app / BUNDLE_MARKER;
    const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    struct Case {
        const char* name;
        std::function<void()> arrange;
        bool someone_reads = false;
    };
    const Case cases[] = {
        {"a named pipe nobody writes to", [&] { fifo(marker); }},
        {"a named pipe someone is reading", [&] { fifo(marker); }, true},
        {"a link to a named pipe",
         [&] {
             fifo(tmp / "fifo");
             fs::create_symlink(tmp / "fifo", marker);
         }},
        {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", marker); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row starts from an empty app. The pipe in tmp needs a removal of its own, because
        // remove_all deletes a link but not its target, and mkfifo fails on a name that exists.
        fs::remove_all(app);
        fs::remove(tmp / "fifo");
        fs::create_directory(app);
        c.arrange();
        const auto before = snapshot(app);
        int reader = -1;
        if (c.someone_reads) {
            // O_NONBLOCK lets this open return although nobody writes. With a reader present, a
            // non-blocking open for writing would succeed where it otherwise fails with ENXIO, so
            // this row shows that the write is refused even then.
            reader = ::open(marker.c_str(), O_RDONLY | O_NONBLOCK);
            ASSERT_GE(reader, 0);
        }

        // The child reports through the string it returns: read, best-effort write, strict write,
        // read again. Only the strict write may show an error text, and both reads must give
        // "none".
        const auto result = run_bounded([this] {
            const auto show = [](const std::optional<std::string>& v) { return v ? *v : "none"; };
            std::string out = show(read_marker(app, BUNDLE_MARKER));
            write_markers_only(app, manifest("2.0"));
            out += " | best effort returned | ";
            try {
                write_markers(app, manifest("2.0"));
                out += "written";
            } catch (const UpdateError& e) {
                out += e.what();
            }
            return out + " | " + show(read_marker(app, BUNDLE_MARKER));
        });
        EXPECT_TRUE(result.finished) << "the child was killed: it waited or read without end";
        EXPECT_EQ(result.output,
                  std::string("none | best effort returned | ") + kWriteFailed + " | none");
        EXPECT_EQ(snapshot(app), before);
        if (reader >= 0) {
            char byte;
            // read gives 0 when no writer is left and -1 when a writer has sent nothing; 1 would
            // mean that a byte got into the pipe.
            EXPECT_LE(::read(reader, &byte, 1), 0) << "a marker was written into the pipe";
            ::close(reader);
        }
    }
}

// A marker holds one version; a file longer than the cap was not written as a marker and
// reads as unreadable rather than as a version cut short.
TEST_F(MarkersTest, AMarkerIsReadOnlyUpToASmallCap) {
    // The cap is inclusive: MARKER_MAX_BYTES characters are read whole, and one more makes the
    // marker absent.
    write_text(app / BUNDLE_MARKER, std::string(detail::MARKER_MAX_BYTES, '7'));
    EXPECT_EQ(read_marker(app, BUNDLE_MARKER), std::string(detail::MARKER_MAX_BYTES, '7'));
    write_text(app / BUNDLE_MARKER, std::string(detail::MARKER_MAX_BYTES + 1, '7'));
    EXPECT_EQ(read_marker(app, BUNDLE_MARKER), std::nullopt);
}

// A directory that cannot take the markers: here "app" is a plain file, so every write in
// it fails with ENOTDIR whoever runs the test.
TEST_F(MarkersTest, UnwritableDirectoryIsQuietWhenBestEffortAndRefusedOtherwise) {
    const fs::path blocked = tmp / "blocked";
    write_text(blocked, "not a directory");
    const auto before = snapshot(tmp.path());

    // The same write is tried twice: write_markers_only must return quietly, while write_markers
    // must raise the fixed message with the file system's error as its cause. Neither may leave
    // anything behind.
    write_markers_only(blocked, manifest("2.0"), {.manifest_text = "doc"});
    EXPECT_EQ(snapshot(tmp.path()), before);

    try {
        write_markers(blocked, manifest("2.0"), {.manifest_text = "doc"});
        FAIL() << "no UpdateError";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kWriteFailed);
        const std::exception_ptr cause = cause_of(e);
        ASSERT_TRUE(cause);
        EXPECT_THROW(std::rethrow_exception(cause), fs::filesystem_error);
    }
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(MarkersTest, AFailedRuntimeMarkerEndsTheCallBeforeTheCopy) {
    write_text(app / BUNDLE_MARKER, "1.0");
    fs::create_directory(app / RUNTIME_MARKER);  // open for writing fails with EISDIR

    // The bundle marker is written first and isn't rolled back. It goes from 1.0 to 2.0 here and
    // to 3.0 in the strict call below, although both calls stop at the runtime marker and never
    // reach the copy.
    write_markers(app, manifest("2.0"), {.best_effort = true, .manifest_text = "doc"});
    EXPECT_EQ(read_text(app / BUNDLE_MARKER), "2.0");
    EXPECT_FALSE(fs::exists(app / MANIFEST_COPY));

    EXPECT_THROW(write_markers(app, manifest("3.0"), {.manifest_text = "doc"}), UpdateError);
    EXPECT_EQ(read_text(app / BUNDLE_MARKER), "3.0");
    EXPECT_FALSE(fs::exists(app / MANIFEST_COPY));
}

TEST_F(MarkersTest, AFailedCopyIsIgnored) {
    fs::create_directory(app / MANIFEST_COPY);
    // This call is strict, yet a failed copy raises nothing: only the two version markers decide
    // whether the call succeeds.
    write_markers(app, manifest("2.0", "3.12"), {.manifest_text = "doc"});
    EXPECT_EQ(read_text(app / BUNDLE_MARKER), "2.0");
    EXPECT_EQ(read_text(app / RUNTIME_MARKER), "3.12");
}

// A link planted at a marker's name in the live install must not redirect the write to a
// file outside it (the write is opened with O_NOFOLLOW).
TEST_F(MarkersTest, ALinkAtAMarkerNameIsNeverWrittenThrough) {
    for (const std::string_view name : {BUNDLE_MARKER, RUNTIME_MARKER, MANIFEST_COPY}) {
        SCOPED_TRACE(name);
        TempDir outside;
        write_text(outside / "victim", "precious");
        fs::remove_all(app);
        fs::create_directory(app);
        fs::create_symlink(outside / "victim", app / name);

        write_markers_only(app, manifest("2.0"), {.manifest_text = "doc"});
        // The copy is left out because its failure is ignored even in a strict call, so no
        // UpdateError would come.
        if (name != MANIFEST_COPY) {
            EXPECT_THROW(write_markers(app, manifest("2.0"), {.manifest_text = "doc"}),
                         UpdateError);
        }
        EXPECT_EQ(read_text(outside / "victim"), "precious");
        EXPECT_TRUE(fs::is_symlink(app / name));
    }
}

// The key is "path:" and 16 hex digits, 21 characters in all. The literal digest at the end pins
// the format: were the hash or its input to change, floors stored under earlier keys would no
// longer be found.
TEST(ProductKeyTest, ProductWinsAndTheLocationKeyIsTheResolvedPathsDigest) {
    TempDir tmp;
    fs::create_directories(tmp / "real/app");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    const std::string key = detail::product_key(tmp / "real/app", std::nullopt);

    EXPECT_EQ(detail::product_key(tmp / "real/app", "hub"), "hub");
    // An empty product counts as no product, so the location decides.
    EXPECT_EQ(detail::product_key(tmp / "real/app", ""), key);
    EXPECT_EQ(key.size(), 21u);
    EXPECT_EQ(key.substr(0, 5), "path:");
    EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 5), std::string::npos);
    // A link, a detour through x and a closing slash all lead to the same directory, so they must
    // share its key; the parent directory must not.
    EXPECT_EQ(detail::product_key(tmp / "link/app", std::nullopt), key);
    EXPECT_EQ(detail::product_key(tmp / "real/x/../app/", std::nullopt), key);
    EXPECT_NE(detail::product_key(tmp / "real", std::nullopt), key);

    // The working directory belongs to the whole process, so it is put back before the results are
    // checked.
    const fs::path old_cwd = fs::current_path();
    fs::current_path(tmp / "real");
    const std::string relative = detail::product_key("app", std::nullopt);
    fs::current_path(tmp / "real/app");
    // An empty path names the working directory, as everywhere else in the engine; hashed
    // as written it would give every such install one shared key.
    const std::string empty = detail::product_key("", std::nullopt);
    const std::string dot = detail::product_key(".", std::nullopt);
    fs::current_path(old_cwd);
    EXPECT_EQ(relative, key);
    EXPECT_EQ(empty, key);
    EXPECT_EQ(dot, key);

    // Parts that do not exist are hashed as written.
    EXPECT_EQ(detail::product_key("/nonexistent-ostrel-dir/x", std::nullopt),
              "path:f4b87a1633fafd72");
}

class RecordFloorTest : public ::testing::Test {
protected:
    TempDir tmp;
    // Points the floor's state directory into the scratch folder for the length of one test, so
    // the user's own floor file stays out of it. It is declared after tmp because it uses its
    // path.
    ScopedEnv env{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    fs::path app = tmp / "app";
};

TEST_F(RecordFloorTest, RaisesUnlessDowngradeAllowedAndKeepsProductAndPathKeysApart) {
    const std::string path_key = detail::product_key(app, std::nullopt);
    detail::record_floor(app, manifest("2.0"), "hub", false);
    // 1.5 is lower than the recorded 2.0 and is dropped without an error. The same call with the
    // last argument true does lower the floor to 1.5.
    detail::record_floor(app, manifest("1.5"), "hub", false);
    EXPECT_EQ(read_floor("hub"), "2.0");
    EXPECT_EQ(read_floor(path_key), std::nullopt);

    detail::record_floor(app, manifest("1.5"), "hub", true);
    EXPECT_EQ(read_floor("hub"), "1.5");

    // Without a product the floor goes under the path key, which has no entry yet, so even 0.1 is
    // recorded and "hub" keeps its 1.5.
    detail::record_floor(app, manifest("0.1"), std::nullopt, false);
    EXPECT_EQ(read_floor(path_key), "0.1");
    EXPECT_EQ(read_floor("hub"), "1.5");
}

TEST_F(RecordFloorTest, AFloorThatCannotBeWrittenIsIgnored) {
    detail::record_floor(app, manifest("1.0"), "hub", false);
    const std::string before = read_text(floor_path());
    // The new state directory would lie below a regular file, so it can't be created. From here on
    // floor_path() follows the changed variable, which is why the last check spells out the
    // original path.
    ScopedEnv blocked("OSTREL_UPDATER_STATE_DIR", (tmp / "state/version-floor.json/sub").string());
    for (const bool allow_downgrade : {false, true}) {
        EXPECT_NO_THROW(detail::record_floor(app, manifest("2.0"), "hub", allow_downgrade));
    }
    EXPECT_EQ(read_text(tmp / "state/version-floor.json"), before);
}

}  // namespace
}  // namespace updater::update
