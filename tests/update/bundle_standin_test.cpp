// A single-archive release staged end to end with our stand-ins for the archive and
// code-signing tools: a zip made here holding an application sealed by the code-signing
// stand-in, unpacked by the archive stand-in into staging and checked there. Hostile archives must
// end in a refusal that wrote nothing outside staging.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/support/zip_archive.h"
#include "tests/update/fake_tool.h"
#include "updater/common/digest.h"
#include "updater/errors/errors.h"
#include "updater/update/bundle.h"

namespace updater::update {
namespace {

using detail::run_tool;
using detail::stage_bundle;
using detail::Tools;
using manifest::FileEntry;
using manifest::Manifest;
using test_support::archive_entries_of;
using test_support::ArchiveEntry;
using test_support::read_text;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::TempDir;
using test_support::update_error_of;
using test_support::write_archive;
using test_support::write_text;
namespace fs = std::filesystem;

constexpr char kUnpackFailed[] = "the update could not be unpacked (";
constexpr char kNotSigned[] = "this update is not correctly signed and was not applied (";

// The built stand-ins, whatever tools the engine itself was configured with.
const Tools kStandins{.ditto = OSTREL_STANDIN_DITTO, .codesign = OSTREL_STANDIN_CODESIGN};

// The release side: a sealed application in `src`, packed as the release packs it; the install
// side: a staging directory beside an install, and a folder outside that must stay untouched.
class BundleStandinTest : public ::testing::Test {
public:
    TempDir tmp;
    fs::path src = tmp / "src";
    fs::path app = src / "Hub.app";
    fs::path parent = tmp / "parent";
    fs::path staging = parent / ".ostrel-update-abcdefgh";
    fs::path outside = tmp / "outside";

    void SetUp() override {
        fs::create_directories(staging);
        write_text(outside / "keep.txt", "keep");
        write_text(app / "Contents/Info.plist", "plist");
        write_text(app / "Contents/MacOS/Hub", "binary");
        fs::permissions(app / "Contents/MacOS/Hub", fs::perms(0755));
        const fs::path kit = app / "Contents/Frameworks/Kit.framework";
        write_text(kit / "Versions/A/Kit", "kit");
        fs::create_directory_symlink("A", kit / "Versions/Current");
        fs::create_symlink("Versions/Current/Kit", kit / "Kit");
    }

    void seal() const {
        run_tool({kStandins.codesign, "--sign", "-", "--deep", app.string()},
                 "the test application could not be sealed");
    }

    // Stages an archive of `entries` the way apply would.
    void stage(const std::vector<ArchiveEntry>& entries) const {
        const fs::path zip = tmp / "Hub.zip";
        write_archive(zip, entries);
        const std::string body = read_text(zip);
        const Manifest m({.version = "2.0",
                          .runtime_version = "3.11",
                          .files = {FileEntry({"Hub.zip", common::sha256_bytes(body), body.size(),
                                               "https://127.0.0.1/Hub.zip"})},
                          .bundle = "Hub.app"});
        const common::Fetcher fetch{[body](std::string_view) { return body; }};
        stage_bundle(m, staging, fetch, {}, {}, kStandins);
    }

    // Everything beside staging and outside stayed as it was, and the archive is gone.
    void expect_nothing_outside_staging(const Snapshot& outside_before) const {
        EXPECT_EQ(snapshot(outside), outside_before);
        std::vector<std::string> beside;
        for (const auto& e : fs::directory_iterator(parent)) {
            beside.push_back(e.path().filename().string());
        }
        EXPECT_EQ(beside, std::vector<std::string>{staging.filename().string()});
    }
};

// Beside the application the archive holds what archivers add, and a link to a folder outside;
// all of it goes before the check, and the folder it pointed to is untouched.
TEST_F(BundleStandinTest, ASealedApplicationIsStagedAsItWasSealed) {
    seal();
    const Snapshot sealed = snapshot(app);
    std::vector<ArchiveEntry> entries = archive_entries_of(src, "Hub.app");
    entries.push_back({'d', "__MACOSX", "", 0755});
    entries.push_back({'f', "__MACOSX/._Hub.app", "resource fork"});
    entries.push_back({'f', "README.txt", "read me"});
    entries.push_back({'l', "Outside", outside.string(), 0777});
    const Snapshot outside_before = snapshot(outside);

    stage(entries);

    EXPECT_EQ(snapshot(staging / "Hub.app"), sealed);
    std::vector<std::string> top;
    for (const auto& e : fs::directory_iterator(staging)) {
        top.push_back(e.path().filename().string());
    }
    EXPECT_EQ(top, std::vector<std::string>{"Hub.app"});
    expect_nothing_outside_staging(outside_before);
}

// Each row changes the sealed application before it is packed; the tool's own words say what
// differs, and they reach the message.
TEST_F(BundleStandinTest, ATamperedApplicationIsRefusedWithTheToolsReason) {
    const struct {
        const char* tamper;
        std::function<void(const fs::path& app)> change;
        const char* named;  // what the reason must mention
    } cases[] = {
        {"a file's content changed",
         [](const fs::path& a) { write_text(a / "Contents/MacOS/Hub", "patched"); },
         "Contents/MacOS/Hub"},
        {"a file added", [](const fs::path& a) { write_text(a / "Contents/MacOS/helper", "x"); },
         "Contents/MacOS/helper"},
        {"a link retargeted",
         [](const fs::path& a) {
             const fs::path link = a / "Contents/Frameworks/Kit.framework/Versions/Current";
             fs::remove(link);
             fs::create_directory_symlink("/", link);
         },
         "Versions/Current"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tamper);
        fs::remove_all(staging);
        fs::create_directories(staging);
        seal();
        c.change(app);
        const auto raised = update_error_of([&] { stage(archive_entries_of(src, "Hub.app")); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message.rfind(kNotSigned, 0), 0u) << raised->message;
        EXPECT_NE(raised->message.find(c.named), std::string::npos) << raised->message;
        EXPECT_EQ(raised->message.back(), ')');
        EXPECT_FALSE(raised->cause);
    }
}

// Entries that would land outside staging are refused by the archive tool before any of them
// is written, and the refusal reaches the message.
TEST_F(BundleStandinTest, AnArchiveReachingOutsideStagingIsRefusedAndWritesNothingThere) {
    const std::string o = outside.string();
    const struct {
        const char* attack;
        std::vector<ArchiveEntry> entries;
    } cases[] = {
        {"a name climbing out", {{'f', "../escaped.txt", "x"}}},
        {"a name climbing out from inside the application",
         {{'d', "Hub.app", "", 0755}, {'f', "Hub.app/../../escaped.txt", "x"}}},
        {"an absolute name", {{'f', o + "/escaped.txt", "x"}}},
        {"a file written through a link to a folder outside",
         {{'l', "Hub.app", o, 0777}, {'f', "Hub.app/escaped.txt", "x"}}},
        {"a folder created through a link to a folder outside",
         {{'l', "link", o, 0777}, {'d', "link/escaped", "", 0755}}},
        {"a file written through a link that climbs out",
         {{'l', "up", "..", 0777}, {'f', "up/escaped.txt", "x"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.attack);
        fs::remove_all(staging);
        fs::create_directories(staging);
        const Snapshot outside_before = snapshot(outside);
        const auto raised = update_error_of([&] { stage(c.entries); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message.rfind(kUnpackFailed, 0), 0u) << raised->message;
        expect_nothing_outside_staging(outside_before);
        EXPECT_FALSE(fs::exists(tmp / "escaped.txt"));
    }
}

}  // namespace
}  // namespace updater::update
