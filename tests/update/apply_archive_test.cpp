// A single-archive release applied end to end through the configured archive and code-signing
// tools (our stand-ins, on a system without its own): the install is the application folder and
// the markers, and the report names the bundle alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "tests/support/bounded_child.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_tree.h"
#include "tests/support/zip_archive.h"
#include "tests/update/apply_support.h"
#include "updater/common/digest.h"
#include "updater/errors/errors.h"
#include "updater/update/apply.h"
#include "updater/update/bundle.h"
#include "updater/update/markers.h"
#include "updater/update/rollback.h"
#include "updater/update/tool.h"

namespace updater::update {
namespace {

using manifest::FileEntry;
using manifest::Manifest;
using test_support::archive_entries_of;
using test_support::read_text;
using test_support::ScopedEnv;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::staging_dirs;
using test_support::TempDir;
using test_support::write_archive;
using test_support::write_text;
namespace fs = std::filesystem;

class ApplyArchiveTest : public ::testing::Test {
protected:
    TempDir tmp;
    ScopedEnv state{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    // Never read for an archive release; read, it would fail the update.
    ScopedEnv workers{"OSTREL_UPDATE_WORKERS", "not a number"};
    fs::path src = tmp / "src";
    fs::path parent = tmp / "parent";
    fs::path app = parent / "hub";
    std::string body;
    Snapshot sealed;

    void SetUp() override {
        fs::create_directories(parent);
        write_text(src / "Hub.app/Contents/Info.plist", "plist");
        write_text(src / "Hub.app/Contents/MacOS/Hub", "binary");
        fs::permissions(src / "Hub.app/Contents/MacOS/Hub", fs::perms(0755));
        detail::run_tool(
            {std::string(detail::CODESIGN), "--sign", "-", "--deep", (src / "Hub.app").string()},
            "the test application could not be sealed");
        sealed = snapshot(src / "Hub.app");
        write_archive(tmp / "Hub.zip", archive_entries_of(src, "Hub.app"));
        body = read_text(tmp / "Hub.zip");
    }

    Manifest manifest() const {
        return Manifest({.version = "2.0",
                         .runtime_version = "3.11",
                         .files = {FileEntry({"Hub.zip", common::sha256_bytes(body), body.size(),
                                              "https://127.0.0.1/Hub.zip"})},
                         .bundle = "Hub.app"});
    }
};

// Also when only the runtime changed: the archive is downloaded and unpacked again. The install
// keeps the manifest document it was given beside the markers.
TEST_F(ApplyArchiveTest, TheReportNamesTheBundleAloneAndTheInstallHoldsTheApplication) {
    for (const bool runtime_only : {false, true}) {
        SCOPED_TRACE(runtime_only ? "only the runtime changed" : "first install");
        if (runtime_only) write_text(app / RUNTIME_MARKER, "3.10");
        std::atomic<int> downloads{0};
        const common::Fetcher fetch{[&](std::string_view) {
            ++downloads;
            return body;
        }};
        std::mutex mutex;
        std::vector<std::string> progress;
        const UpdateReport report =
            apply(manifest(), app, fetch,
                  {.manifest_text = "the document",
                   .on_progress = [&](std::size_t done, std::size_t total, std::string_view what) {
                       const std::lock_guard lock(mutex);
                       progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " +
                                          std::string(what));
                   }});

        EXPECT_EQ(report, UpdateReport({{"Hub.app"}, "2.0", true}));
        EXPECT_EQ(downloads.load(), 1);
        EXPECT_EQ(progress, (std::vector<std::string>{"0/1 Hub.app", "1/1 Hub.app"}));
        Snapshot expected;
        for (const auto& [path, node] : sealed) expected["Hub.app/" + path] = node;
        expected["Hub.app"] = {'d', ""};
        expected[std::string(BUNDLE_MARKER)] = {'f', "2.0"};
        expected[std::string(RUNTIME_MARKER)] = {'f', "3.11"};
        expected[std::string(MANIFEST_COPY)] = {'f', "the document"};
        EXPECT_EQ(snapshot(app), expected);
        EXPECT_TRUE(staging_dirs(parent).empty()) << "no staging and no archive left beside";
    }
}

// A bundle may carry a folder its owner may not write into. Run as an ordinary user, removing
// the replaced and the kept bundles must still take it: left behind, they made every update
// after the third fail at the swap. Each update keeps the one before it, and a failed apply
// whose unpacked staging holds such a folder leaves no staging behind.
TEST_F(ApplyArchiveTest, AReadOnlyFolderInTheBundleNeverBlocksTheNextUpdates) {
    const fs::path ro_src = tmp / "ro-src";
    write_text(ro_src / "Hub.app/Contents/MacOS/Hub", "binary");
    write_text(ro_src / "Hub.app/Contents/Resources/locked/file", "read only");
    fs::permissions(ro_src / "Hub.app/Contents/Resources/locked", fs::perms(0555));
    detail::run_tool(
        {std::string(detail::CODESIGN), "--sign", "-", "--deep", (ro_src / "Hub.app").string()},
        "the test application could not be sealed");
    const fs::path good_zip = tmp / "good.zip";
    write_archive(good_zip, archive_entries_of(ro_src, "Hub.app"));
    // Unpacked whole before its seal is checked, and refused: the added file is not sealed.
    write_text(ro_src / "Hub.app/Contents/MacOS/added", "not sealed");
    const fs::path bad_zip = tmp / "bad.zip";
    write_archive(bad_zip, archive_entries_of(ro_src, "Hub.app"));
    const std::string good = read_text(good_zip);
    const std::string bad = read_text(bad_zip);
    const auto release = [](const std::string& version, const std::string& archive) {
        return Manifest({.version = version,
                         .runtime_version = "3.11",
                         .files = {FileEntry({"Hub.zip", common::sha256_bytes(archive),
                                              archive.size(), "https://127.0.0.1/Hub.zip"})},
                         .bundle = "Hub.app"});
    };
    const test_support::UserIds user = test_support::ordinary_user();
    test_support::give_tree_to(tmp.path(), user);

    const test_support::ChildResult child = test_support::run_bounded(
        test_support::as_user(
            user,
            [&] {
                std::string log;
                const std::string versions[] = {"1.0", "2.0", "3.0", "4.0"};
                for (const std::string& version : versions) {
                    const common::Fetcher fetch{[&](std::string_view) { return good; }};
                    try {
                        apply(release(version, good), app, fetch);
                    } catch (const std::exception& e) {
                        log += version + ": " + e.what() + "\n";
                    }
                    const std::string kept = rollback_available(app);
                    log += "after " + version + ": previous holds " +
                           (kept.empty() ? "nothing" : kept) + "\n";
                }
                const common::Fetcher fetch_bad{[&](std::string_view) { return bad; }};
                try {
                    apply(release("5.0", bad), app, fetch_bad);
                    log += "5.0 applied\n";
                } catch (const errors::UpdateError&) {
                }
                return log;
            }),
        std::chrono::seconds(60));

    ASSERT_TRUE(child.finished) << child.output;
    EXPECT_EQ(child.output,
              "after 1.0: previous holds nothing\n"
              "after 2.0: previous holds 1.0\n"
              "after 3.0: previous holds 2.0\n"
              "after 4.0: previous holds 3.0\n");
    EXPECT_EQ(read_text(app / BUNDLE_MARKER), "4.0");
    EXPECT_EQ(read_text(app / "Hub.app/Contents/Resources/locked/file"), "read only");
    EXPECT_TRUE(staging_dirs(parent).empty()) << "the failed apply's staging is gone";
    std::set<std::string> beside;
    for (const auto& entry : fs::directory_iterator(parent)) {
        beside.insert(entry.path().filename().string());
    }
    EXPECT_EQ(beside, (std::set<std::string>{"hub", "hub.previous"}));
}

}  // namespace
}  // namespace updater::update
