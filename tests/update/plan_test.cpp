#include "updater/update/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/bounded_child.h"
#include "tests/support/temp_tree.h"
#include "updater/common/digest.h"
#include "updater/errors/errors.h"
#include "updater/floor/floor.h"
#include "updater/update/markers.h"

namespace updater::update {
namespace {

using common::sha256_bytes;
using errors::UpdateError;
using errors::detail::cause_of;
using floor::set_floor;
using manifest::FileEntry;
using manifest::Manifest;

using test_support::run_bounded;
using test_support::ScopedEnv;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

constexpr const char* kInvalid = "this update lists an invalid file path and was not applied";

FileEntry entry(std::string path, const std::string& content) {
    return FileEntry({std::move(path), common::sha256_bytes(content), content.size(),
                      "https://127.0.0.1/" + std::to_string(content.size())});
}

Manifest manifest(std::string version, std::vector<FileEntry> files, std::string bundle = {},
                  std::string runtime = "3.11") {
    return Manifest({.version = std::move(version),
                     .runtime_version = std::move(runtime),
                     .files = std::move(files),
                     .bundle = std::move(bundle)});
}

class PlanTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv env{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    fs::path app = tmp / "app";
    const std::vector<FileEntry> files = {entry("Contents/Info.plist", "plist"),
                                          entry("Contents/MacOS/Hub", "binary"),
                                          entry("Contents/Resources/a b.txt", "text")};

    // An install of `files` whose markers say `version` and runtime "3.11".
    void install(const std::optional<std::string>& version) {
        write_text(app / "Contents/Info.plist", "plist");
        write_text(app / "Contents/MacOS/Hub", "binary");
        write_text(app / "Contents/Resources/a b.txt", "text");
        write_text(app / RUNTIME_MARKER, "3.11\n");
        if (version) write_text(app / BUNDLE_MARKER, *version + "\n");
    }

    void expect_refused(const Manifest& m, const PlanOptions& options, const std::string& message) {
        const auto before = snapshot(tmp.path());
        try {
            plan(m, app, options);
            ADD_FAILURE() << "planned";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), message);
            EXPECT_FALSE(cause_of(e));
        }
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
};

TEST_F(PlanTest, UpToDateInstallPassesTheGateAtItsOwnVersion) {
    install("1.4.0");
    const UpdatePlan p = plan(manifest("1.4.0", files), app);
    EXPECT_TRUE(p.up_to_date());
    EXPECT_EQ(p, (UpdatePlan({"1.4.0", "1.4.0", {}, false})));
}

// An invalid path anywhere, also last and also when nothing else would change, refuses the
// plan before a marker is read or a file hashed: the first entry's name is too long for any
// lookup, which would fail with a file-system error were it reached.
TEST_F(PlanTest, InvalidPathIsRefusedBeforeAnythingIsReadInBothModes) {
    install("1.0");
    for (const std::string bad : {"../escape", "/etc/passwd", "a\\b", "c:x", " lead", "trail\t"}) {
        SCOPED_TRACE(bad);
        std::vector<FileEntry> listed = {entry(std::string(300, 'n'), "x")};
        for (const FileEntry& f : files) listed.push_back(f);
        listed.push_back(entry(bad, "x"));
        expect_refused(manifest("1.0", listed), {}, kInvalid);
        expect_refused(manifest("1.0", {entry(bad, "zip")}, "OstrelHub.app"), {}, kInvalid);
    }
}

// The name is too long for any lookup, so reading a marker there fails; an invalid path must
// be refused first, since checking paths touches nothing on disk.
TEST_F(PlanTest, InvalidPathIsRefusedBeforeAnyMarkerIsRead) {
    const fs::path unreachable = tmp / std::string(300, 'n');
    EXPECT_THROW(plan(manifest("1.0", files), unreachable), fs::filesystem_error);
    try {
        plan(manifest("1.0", {files[0], entry("../escape", "x")}), unreachable);
        FAIL() << "planned";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kInvalid);
    }
}

TEST_F(PlanTest, DowngradeGateComparesWithTheHigherOfMarkerAndFloor) {
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        std::optional<std::string> floor;
        std::string version;
        std::optional<std::string> refused_against;
    };
    const Case cases[] = {
        {"floor above marker", "1.2.0", "1.3.0", "1.2.5", "1.3.0"},
        {"old manifest over matching files", "2.0.0", std::nullopt, "1.9.0", "2.0.0"},
        {"pre-release of the installed release", "1.2.0", std::nullopt, "1.2.0-rc1", "1.2.0"},
        {"deleted marker, floor remains", std::nullopt, "1.3.0", "1.0", "1.3.0"},
        {"marker above floor", "1.4.0", "1.0.0", "1.3.9", "1.4.0"},
        {"same version repairs", "1.4.0", "1.4.0", "1.4.0", std::nullopt},
        {"v-prefixed marker equals", "v1.2", std::nullopt, "1.2", std::nullopt},
        {"neither marker nor floor", std::nullopt, std::nullopt, "0.0.1", std::nullopt},
        {"newer version", "1.2.0", "1.2.0", "1.10.0", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove_all(tmp / "state");
        install(c.marker);
        if (c.floor) set_floor("hub", *c.floor);
        const Manifest m = manifest(c.version, files);
        if (c.refused_against) {
            expect_refused(m, {.product = "hub"},
                           "this update (" + c.version + ") is older than what's installed (" +
                               *c.refused_against + ") and was not applied");
            const UpdatePlan allowed = plan(m, app, {.allow_downgrade = true, .product = "hub"});
            EXPECT_EQ(allowed.target_version(), c.version);
        } else {
            EXPECT_EQ(plan(m, app, {.product = "hub"}).target_version(), c.version);
        }
    }
}

// A NUL in a version, read from the marker or the floor or signed into the manifest, must not
// end the message where a C string would: the user gets the whole sentence, the NUL shown as
// U+FFFD. Nothing changes on disk, so the next plan is refused with the same sentence.
TEST_F(PlanTest, ANulInAVersionNeverCutsTheDowngradeMessageShort) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        std::optional<std::string> marker;
        std::optional<std::string> floor;
        std::string version;
        std::string message;
    };
    const Case cases[] = {
        {"NUL in the bundle marker", "2.0\0evil"s, std::nullopt, "1.0",
         "this update (1.0) is older than what's installed (2.0\uFFFDevil) and was not applied"},
        {"NUL in the recorded floor", std::nullopt, "2.0\0evil"s, "1.0",
         "this update (1.0) is older than what's installed (2.0\uFFFDevil) and was not applied"},
        {"NUL in the manifest's version", "2.0", std::nullopt, "1.0\0evil"s,
         "this update (1.0\uFFFDevil) is older than what's installed (2.0) and was not applied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        fs::remove_all(tmp / "state");
        install(c.marker);
        if (c.floor) set_floor("hub", *c.floor);
        for (int attempt = 0; attempt < 2; ++attempt) {
            expect_refused(manifest(c.version, files), {.product = "hub"}, c.message);
        }
    }
}

TEST_F(PlanTest, FloorIsLookedUpUnderTheProductOrElseThePathKey) {
    install("1.0");
    set_floor("hub", "5.0");
    EXPECT_THROW(plan(manifest("2.0", files), app, {.product = "hub"}), UpdateError);
    EXPECT_NO_THROW(plan(manifest("2.0", files), app));

    set_floor(detail::product_key(app, std::nullopt), "5.0");
    EXPECT_THROW(plan(manifest("2.0", files), app), UpdateError);
    EXPECT_NO_THROW(plan(manifest("2.0", files), app, {.product = "other"}));
}

TEST_F(PlanTest, AnUnreadableFloorNeverBlocksAnUpdate) {
    install(std::nullopt);
    write_text(tmp / "state/version-floor.json", "{\"hub\": \"9.0\"");  // cut short
    EXPECT_NO_THROW(plan(manifest("1.0", files), app, {.product = "hub"}));
    fs::remove_all(tmp / "state");
    fs::create_directories(tmp / "state/version-floor.json");
    EXPECT_NO_THROW(plan(manifest("1.0", files), app, {.product = "hub"}));
}

// A listed file at the name of one of the install's own records would be overwritten by it, and
// the install would never read as up to date again: it is refused as an invalid path before
// anything is written, in either mode and in any case of its letters (the same file where the
// file system ignores case, as macOS's does by default). Those names deeper in the tree or with
// more to them are ordinary files.
TEST_F(PlanTest, AListedFileAtAMarkersNameIsRefusedAsAnInvalidPath) {
    install("1.0");
    for (const std::string name :
         {".ostrel-bundle-version", ".ostrel-runtime-version", ".ostrel-manifest.json",
          "./.ostrel-bundle-version", ".ostrel-runtime-version/", ".OSTREL-Bundle-Version",
          ".ostrel-manifest.JSON"}) {
        SCOPED_TRACE(name);
        std::vector<FileEntry> listed = files;
        listed.push_back(entry(name, "a listed file"));
        expect_refused(manifest("1.0", listed), {}, kInvalid);
        expect_refused(manifest("1.0", {entry(name, "zip")}, "OstrelHub.app"), {}, kInvalid);
    }
    for (const std::string name :
         {"Contents/.ostrel-bundle-version", ".ostrel-bundle-version.txt", ".ostrel-manifest"}) {
        SCOPED_TRACE(name);
        std::vector<FileEntry> listed = files;
        listed.push_back(entry(name, "a listed file"));
        EXPECT_EQ(plan(manifest("1.0", listed), app).changed(), std::vector{listed.back()});
    }
}

TEST_F(PlanTest, ChangedFilesAreFoundByDigestInManifestOrder) {
    install("1.0");
    fs::remove(app / "Contents/Info.plist");
    write_text(app / "Contents/Resources/a b.txt", "tampered");
    fs::create_symlink(tmp / "nowhere", app / "dangling");
    write_text(tmp / "outside.txt", "outside");
    fs::create_symlink(tmp / "outside.txt", app / "linked");
    write_text(app / "unlisted", "never looked at");

    const FileEntry wrong_size(
        {"Contents/MacOS/Hub", common::sha256_bytes("binary"), 999, "https://127.0.0.1/hub"});
    const std::vector<FileEntry> listed = {files[0], wrong_size, files[2], entry("dangling", "d"),
                                           entry("linked", "outside")};
    const UpdatePlan p = plan(manifest("1.1", listed), app);
    EXPECT_EQ(p.changed(), (std::vector<FileEntry>{files[0], files[2], listed[3]}));
    EXPECT_FALSE(p.runtime_changed());
    EXPECT_FALSE(p.up_to_date());
}

// Each row puts something that is not a regular file where the plan reads: at a listed file
// it counts as changed (the update then replaces it), at a marker as no marker. Nothing may
// make the plan wait (a named pipe without a writer, which would hold the install lock for
// ever) or read without end (a link to /dev/zero). The plan writes nothing, so a second plan
// meets the same entry and must find the same; both run in a child that is killed should it
// not return.
TEST_F(PlanTest, WhatIsNotARegularFileCountsAsChangedOrAbsentAndIsNeverWaitedOn) {
    const auto fifo = [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); };
    const fs::path hub = "Contents/MacOS/Hub";
    struct Case {
        const char* name;
        fs::path at;
        std::function<void(const fs::path&)> plant;
        std::string found;
    };
    const std::string hub_changed = "current=1.0 changed=[Contents/MacOS/Hub] runtime_changed=0";
    const Case cases[] = {
        {"a named pipe at a listed file", hub, fifo, hub_changed},
        {"a link to a named pipe at a listed file", hub,
         [&](const fs::path& at) {
             fifo(at.parent_path() / "pipe");
             fs::create_symlink("pipe", at);
         },
         hub_changed},
        {"a link to /dev/zero at a listed file", hub,
         [](const fs::path& at) { fs::create_symlink("/dev/zero", at); }, hub_changed},
        {"a directory at a listed file", hub, [](const fs::path& at) { fs::create_directory(at); },
         hub_changed},
        {"a named pipe at the bundle marker", BUNDLE_MARKER, fifo,
         "current=none changed=[] runtime_changed=0"},
        {"a link to /dev/zero at the bundle marker", BUNDLE_MARKER,
         [](const fs::path& at) { fs::create_symlink("/dev/zero", at); },
         "current=none changed=[] runtime_changed=0"},
        {"a named pipe at the runtime marker", RUNTIME_MARKER, fifo,
         "current=1.0 changed=[] runtime_changed=1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(app);
        install("1.0");
        fs::remove(app / c.at);
        c.plant(app / c.at);
        const auto before = snapshot(tmp.path());

        const auto result = run_bounded([this] {
            std::string out;
            for (int i = 0; i < 2; ++i) {
                const UpdatePlan p = plan(manifest("1.0", files), app);
                out += "current=" + p.current_version().value_or("none") + " changed=[";
                for (const FileEntry& f : p.changed()) out += f.path();
                out += "] runtime_changed=" + std::to_string(p.runtime_changed()) + "\n";
            }
            return out;
        });
        EXPECT_TRUE(result.finished) << "the child was killed: the plan waited or read without end";
        EXPECT_EQ(result.output, c.found + "\n" + c.found + "\n");
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

TEST_F(PlanTest, UpToDateIgnoresTheBundleMarkerButNotTheRuntimeMarker) {
    install(std::nullopt);
    EXPECT_EQ(plan(manifest("1.0", files), app), (UpdatePlan({std::nullopt, "1.0", {}, false})));
    write_text(app / BUNDLE_MARKER, " \n");
    EXPECT_EQ(plan(manifest("1.0", files), app).current_version(), std::nullopt);
    write_text(app / BUNDLE_MARKER, "0.9");
    EXPECT_TRUE(plan(manifest("1.0", files), app).up_to_date());

    fs::remove(app / RUNTIME_MARKER);
    EXPECT_EQ(plan(manifest("1.0", files), app), (UpdatePlan({"0.9", "1.0", {}, true})));
    write_text(app / RUNTIME_MARKER, "3.12");
    EXPECT_TRUE(plan(manifest("1.0", files), app).runtime_changed());
}

// In single-archive mode no file is hashed: the archive entry's path holds a directory here,
// which would count as changed were it hashed.
TEST_F(PlanTest, SingleArchiveModeDecidesByTheAppDirectoryAndMarkersAlone) {
    const std::vector<FileEntry> archive = {entry("OstrelHub.app.zip", "zip")};
    const Manifest m = manifest("2.0", archive, "OstrelHub.app");
    write_text(app / BUNDLE_MARKER, "2.0");
    write_text(app / RUNTIME_MARKER, "3.11");
    fs::create_directories(app / "OstrelHub.app.zip");

    EXPECT_EQ(plan(m, app), (UpdatePlan({"2.0", "2.0", archive, false}))) << "app folder missing";
    fs::create_directories(tmp / "elsewhere/OstrelHub.app");
    fs::create_directory_symlink(tmp / "elsewhere/OstrelHub.app", app / "OstrelHub.app");
    EXPECT_EQ(plan(m, app), (UpdatePlan({"2.0", "2.0", {}, false})));

    write_text(app / BUNDLE_MARKER, "1.9");
    EXPECT_EQ(plan(m, app).changed(), archive);
    // Equal for the gate, but not the same text: the archive is fetched again.
    write_text(app / BUNDLE_MARKER, "v2.0");
    EXPECT_EQ(plan(m, app).changed(), archive);

    write_text(app / BUNDLE_MARKER, "2.0");
    fs::remove(app / RUNTIME_MARKER);
    EXPECT_EQ(plan(m, app), (UpdatePlan({"2.0", "2.0", {}, true})));
}

}  // namespace
}  // namespace updater::update
