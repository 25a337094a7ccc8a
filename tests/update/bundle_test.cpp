#include "updater/update/bundle.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/update/fake_tool.h"
#include "updater/common/digest.h"
#include "updater/errors/errors.h"

namespace updater::update {
namespace {

using detail::stage_bundle;
using detail::Tools;
using errors::UpdateCancelled;
using errors::UpdateError;
using manifest::FileEntry;
using manifest::Manifest;
using test_support::fake_tool;
using test_support::read_text;
using test_support::sh_quote;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::TempDir;
using test_support::update_error_of;
using test_support::write_text;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kCancelled[] = "update cancelled — nothing was changed";
constexpr char kUnpackFailed[] = "the update could not be unpacked";
constexpr char kNoApplication[] = "this update did not contain the application and was not applied";
constexpr char kNotSigned[] = "this update is not correctly signed and was not applied";
constexpr char kDownload[] =
    "couldn't download part of the update — check your connection and retry";
constexpr char kChecksum[] = "part of the update didn't match its checksum and was discarded";

using Report = std::tuple<std::size_t, std::size_t, std::string>;

// A staging directory as apply makes it, beside an install, with a folder outside that no
// step may touch. The fake tools record what they were given and what they saw.
class BundleTest : public ::testing::Test {
public:
    TempDir tmp;
    fs::path parent = tmp / "parent";
    fs::path staging = parent / ".ostrel-update-abcdefgh";
    fs::path archive = parent / ".ostrel-update-abcdefgh.zip";
    fs::path outside = tmp / "outside";
    std::string body = "PK\x03\x04 the archive's bytes";
    std::string served = body;
    std::vector<std::string> asked;
    std::vector<Report> reports;
    Tools tools;

    void SetUp() override {
        fs::create_directories(staging);
        write_text(outside / "keep.txt", "keep");
        use_ditto(unpacks_the_application());
        use_codesign(accepts());
    }

    Manifest manifest() const {
        return Manifest({.version = "2.0",
                         .runtime_version = "3.11",
                         .files = {FileEntry({"Hub.zip", common::sha256_bytes(body), body.size(),
                                              "https://127.0.0.1/Hub.zip"})},
                         .bundle = "Hub.app"});
    }

    common::Fetcher fetcher() {
        return {[this](std::string_view url) {
            asked.emplace_back(url);
            return served;
        }};
    }
    ProgressFn recorder() {
        return [this](std::size_t done, std::size_t total, std::string_view what) {
            reports.emplace_back(done, total, std::string(what));
        };
    }

    void stage(const CancelFn& should_cancel = {}) {
        stage_bundle(manifest(), staging, fetcher(), recorder(), should_cancel, tools);
    }

    // The archive tool records its arguments and the archive it was handed, then runs `then`
    // with the destination as $4.
    std::string unpacks(const std::string& then) const {
        return "printf '%s\\n' \"$@\" > " + sh_quote((tmp / "ditto.args").string()) +
               "; cp \"$3\" " + sh_quote((tmp / "ditto.archive").string()) + "; " + then;
    }
    std::string unpacks_the_application() const {
        return unpacks(
            "mkdir -p \"$4/Hub.app/Contents/MacOS\" && echo plist > "
            "\"$4/Hub.app/Contents/Info.plist\""
            " && echo binary > \"$4/Hub.app/Contents/MacOS/Hub\"");
    }
    // The code-signing tool records its arguments and what staging held when it looked.
    std::string checks(const std::string& then) const {
        return "printf '%s\\n' \"$@\" > " + sh_quote((tmp / "codesign.args").string()) +
               "; ls -A " + sh_quote(staging.string()) + " > " +
               sh_quote((tmp / "codesign.saw").string()) + "; " + then;
    }
    std::string accepts() const { return checks("exit 0"); }

    void use_ditto(const std::string& script) { tools.ditto = fake_tool(tmp / "ditto", script); }
    void use_codesign(const std::string& script) {
        tools.codesign = fake_tool(tmp / "codesign", script);
    }
    bool ran(const char* tool) const { return fs::exists(tmp / (std::string(tool) + ".args")); }
    bool present(const fs::path& p) const { return fs::exists(fs::symlink_status(p)); }

    static Snapshot application() {
        return {{"Hub.app", {'d', ""}},
                {"Hub.app/Contents", {'d', ""}},
                {"Hub.app/Contents/Info.plist", {'f', "plist\n"}},
                {"Hub.app/Contents/MacOS", {'d', ""}},
                {"Hub.app/Contents/MacOS/Hub", {'f', "binary\n"}}};
    }
};

TEST_F(BundleTest, TheVerifiedApplicationIsAllThatStagingHolds) {
    stage();
    EXPECT_EQ(snapshot(staging), application());
    EXPECT_FALSE(present(archive));
    EXPECT_EQ(asked, std::vector<std::string>{"https://127.0.0.1/Hub.zip"});
    // The archive lay beside staging, never in it, holding the verified download.
    EXPECT_EQ(read_text(tmp / "ditto.args"),
              "-x\n-k\n" + archive.string() + "\n" + staging.string() + "\n");
    EXPECT_EQ(read_text(tmp / "ditto.archive"), body);
    EXPECT_EQ(read_text(tmp / "codesign.args"),
              "--verify\n--deep\n--strict\n" + (staging / "Hub.app").string() + "\n");
    EXPECT_EQ(reports, (std::vector<Report>{{0, 1, "Hub.app"}, {1, 1, "Hub.app"}}));
}

// Whatever else the archive put beside the application goes before the check, so what is
// checked is what gets installed; a link is deleted as a link, and where it pointed stays.
TEST_F(BundleTest, EverythingBesideTheApplicationIsRemovedWithoutFollowingLinks) {
    use_ditto(unpacks_the_application() +
              " && mkdir -p \"$4/__MACOSX/Hub.app\" && echo x >"
              " \"$4/__MACOSX/Hub.app/._Info.plist\" && echo readme > \"$4/README.txt\""
              " && ln -s " +
              sh_quote(outside.string()) +
              " \"$4/Outside\""
              " && ln -s " +
              sh_quote((outside / "keep.txt").string()) +
              " \"$4/keep.txt\""
              " && ln -s " +
              sh_quote((tmp / "nowhere").string()) + " \"$4/dangling\"");
    const Snapshot outside_before = snapshot(outside);
    stage();
    EXPECT_EQ(read_text(tmp / "codesign.saw"), "Hub.app\n");
    EXPECT_EQ(snapshot(staging), application());
    EXPECT_EQ(snapshot(outside), outside_before);
}

TEST_F(BundleTest, OnlyAYesFromTheCancelCallbackStopsAndThenBeforeAnything) {
    const struct {
        const char* name;
        CancelFn should_cancel;
        bool stops;
    } cases[] = {
        {"a cancel", [] { return true; }, true},
        {"a callback that fails counts as no",
         []() -> bool { throw std::runtime_error("the interface is gone"); }, false},
        {"a no", [] { return false; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        fs::remove(tmp / "ditto.args");
        asked.clear();
        reports.clear();
        if (c.stops) {
            try {
                stage(c.should_cancel);
                ADD_FAILURE() << "not cancelled";
            } catch (const UpdateCancelled& e) {
                EXPECT_STREQ(e.what(), kCancelled);
            }
            EXPECT_TRUE(asked.empty());
            EXPECT_TRUE(reports.empty());
            EXPECT_FALSE(ran("ditto"));
            EXPECT_EQ(snapshot(staging), Snapshot{});
        } else {
            stage(c.should_cancel);
            EXPECT_EQ(snapshot(staging), application());
            EXPECT_EQ(reports.size(), 2u);
        }
        EXPECT_FALSE(present(archive));
    }
}

TEST_F(BundleTest, AFailingProgressCallbackNeverFailsTheStaging) {
    const ProgressFn fails = [](std::size_t, std::size_t, std::string_view) {
        throw std::runtime_error("the window was closed");
    };
    stage_bundle(manifest(), staging, fetcher(), fails, {}, tools);
    EXPECT_EQ(snapshot(staging), application());
}

// Each row makes one step fail. After every one the archive is gone, the signature check has
// not passed, and staging holds what the failed step left (for apply to remove).
TEST_F(BundleTest, EachFailureHasItsMessageAndLeavesNoArchive) {
    struct Case {
        const char* name;
        std::function<void(BundleTest&)> arrange;
        std::string message;
        bool has_cause;
        bool codesign_ran;
        Snapshot staging_after;
    };
    const Snapshot bare = {};
    const Snapshot other_app = {{"Other.app", {'d', ""}}, {"README.txt", {'f', "readme\n"}}};
    const Case cases[] = {
        {"the archive fails its digest", [](BundleTest& t) { t.served = t.body + "!"; }, kChecksum,
         false, false, bare},
        {"the archive tool refuses the archive",
         [](BundleTest& t) {
             t.use_ditto(t.unpacks("echo \"ditto: Couldn't read PKZip signature\" >&2; exit 1"));
         },
         std::string(kUnpackFailed) + " (ditto: Couldn't read PKZip signature)", false, false,
         bare},
        {"the archive tool is missing",
         [](BundleTest& t) { t.tools.ditto = (t.tmp / "bin/ditto").string(); },
         std::string(kUnpackFailed) + " — ditto is missing", true, false, bare},
        {"the archive tool cannot be run",
         [](BundleTest& t) {
             fs::permissions(t.tools.ditto, fs::perms::owner_read | fs::perms::owner_write);
         },
         kUnpackFailed, true, false, bare},
        {"the archive tool runs past the limit",
         [](BundleTest& t) {
             t.use_ditto(t.unpacks("exec sleep 30"));
             t.tools.timeout = 300ms;
         },
         kUnpackFailed, true, false, bare},
        {"no application folder in the archive: nothing is removed",
         [](BundleTest& t) {
             t.use_ditto(t.unpacks("mkdir \"$4/Other.app\"; echo readme > \"$4/README.txt\""));
         },
         kNoApplication, false, false, other_app},
        {"the application's name is a file",
         [](BundleTest& t) { t.use_ditto(t.unpacks("echo app > \"$4/Hub.app\"")); },
         kNoApplication,
         false,
         false,
         {{"Hub.app", {'f', "app\n"}}}},
        {"the application's name is a dangling link",
         [](BundleTest& t) { t.use_ditto(t.unpacks("ln -s Gone.app \"$4/Hub.app\"")); },
         kNoApplication,
         false,
         false,
         {{"Hub.app", {'l', "Gone.app"}}}},
        {"the code-signing tool refuses the application",
         [](BundleTest& t) {
             t.use_codesign(
                 t.checks("echo 'Hub.app: a sealed resource is missing or invalid' >&2; exit 1"));
         },
         std::string(kNotSigned) + " (Hub.app: a sealed resource is missing or invalid)", false,
         true, application()},
        {"the code-signing tool is missing",
         [](BundleTest& t) { t.tools.codesign = (t.tmp / "bin/codesign").string(); },
         std::string(kNotSigned) + " — codesign is missing", true, false, application()},
        {"the code-signing tool runs past the limit",
         [](BundleTest& t) {
             t.use_codesign(t.checks("exec sleep 30"));
             t.tools.timeout = 300ms;
         },
         kNotSigned, true, true, application()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(staging);
        fs::create_directories(staging);
        fs::remove(tmp / "codesign.args");
        tools = {};
        use_ditto(unpacks_the_application());
        use_codesign(accepts());
        served = body;
        reports.clear();
        c.arrange(*this);

        const auto raised = update_error_of([&] { stage(); });
        ASSERT_TRUE(raised);
        EXPECT_EQ(raised->message, c.message);
        EXPECT_EQ(static_cast<bool>(raised->cause), c.has_cause);
        EXPECT_EQ(ran("codesign"), c.codesign_ran);
        EXPECT_FALSE(present(archive));
        EXPECT_EQ(snapshot(staging), c.staging_after);
        EXPECT_EQ(reports, (std::vector<Report>{{0, 1, "Hub.app"}}));
    }
}

TEST_F(BundleTest, AFetcherThatFailsGivesTheDownloadErrorAndWritesNothing) {
    const common::Fetcher failing{
        [](std::string_view) -> std::string { throw std::runtime_error("connection reset"); }};
    const auto raised =
        update_error_of([&] { stage_bundle(manifest(), staging, failing, {}, {}, tools); });
    ASSERT_TRUE(raised);
    EXPECT_EQ(raised->message, kDownload);
    EXPECT_TRUE(raised->cause);
    EXPECT_FALSE(ran("ditto"));
    EXPECT_EQ(snapshot(parent), (Snapshot{{".ostrel-update-abcdefgh", {'d', ""}}}));
}

// What stands at the archive's name is not ours: a link there is never written through, and a
// folder there is not removed; either ends the staging with the file-system error.
TEST_F(BundleTest, WhatStandsAtTheArchiveNameIsNeitherWrittenThroughNorRemoved) {
    const struct {
        const char* name;
        std::function<void(BundleTest&)> plant;
        Snapshot parent_after;
    } cases[] = {
        {"a link to a file outside",
         [](BundleTest& t) { fs::create_symlink(t.outside / "keep.txt", t.archive); },
         {{".ostrel-update-abcdefgh", {'d', ""}}}},
        {"a folder",
         [](BundleTest& t) { write_text(t.archive / "inside.txt", "inside"); },
         {{".ostrel-update-abcdefgh", {'d', ""}},
          {".ostrel-update-abcdefgh.zip", {'d', ""}},
          {".ostrel-update-abcdefgh.zip/inside.txt", {'f', "inside"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::create_directories(staging);
        c.plant(*this);
        const Snapshot outside_before = snapshot(outside);
        EXPECT_THROW(stage(), fs::filesystem_error);
        EXPECT_FALSE(ran("ditto"));
        EXPECT_EQ(snapshot(outside), outside_before);
        EXPECT_EQ(snapshot(parent), c.parent_after);
    }
}

}  // namespace
}  // namespace updater::update
