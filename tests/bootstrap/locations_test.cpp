/*
 * Checks how the bootstrap finds an installed hub and where it places its lock and failure note. A
 * table test builds a small hub tree for each case under a fresh temporary root and compares the
 * lookup's answer with the expected entry. A second test passes an explicit root that is absent
 * and expects plain path building with no trace on disk. The fixture tests point HOME at a
 * temporary folder instead, so that lookups called without a root resolve to a data directory
 * inside it.
 */
#include "bootstrap/locations.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_tree.h"

namespace ostrel::bootstrap {
namespace {

namespace fs = std::filesystem;
using updater::test_support::ScopedEnv;
using updater::test_support::snapshot;
using updater::test_support::TempDir;
using updater::test_support::write_text;

TEST(InstalledEntryTest, ExistenceAloneDecidesAndTheBundleEntryComesFirst) {
    const std::string bundle(HUB_ENTRY), dev(HUB_ENTRY_DEV);
    struct Case {
        const char* name;
        std::function<void(const fs::path& hub)> make;
        std::optional<std::string> expected;  // relative to the hub directory
    };
    const std::vector<Case> cases = {
        {"both entries: the bundle's executable wins",
         [&](const fs::path& hub) {
             write_text(hub / bundle, "exe");
             write_text(hub / dev, "py");
         },
         bundle},
        {"a development hub with run.py alone is installed",
         [&](const fs::path& hub) { write_text(hub / dev, "py"); }, dev},
        {"a folder where the executable belongs counts as installed",
         [&](const fs::path& hub) { fs::create_directories(hub / bundle); }, bundle},
        {"a link to the executable is followed",
         [&](const fs::path& hub) {
             write_text(hub / "real", "exe");
             fs::create_directories((hub / bundle).parent_path());
             fs::create_symlink(hub / "real", hub / bundle);
         },
         bundle},
        {"a dangling link is not an install",
         [&](const fs::path& hub) {
             fs::create_directories((hub / bundle).parent_path());
             fs::create_symlink(hub / "missing", hub / bundle);
         },
         std::nullopt},
        {"a dangling link falls through to run.py",
         [&](const fs::path& hub) {
             fs::create_directories((hub / bundle).parent_path());
             fs::create_symlink(hub / "missing", hub / bundle);
             write_text(hub / dev, "py");
         },
         dev},
        {"a file where a folder of the path belongs is not an install",
         [&](const fs::path& hub) { write_text(hub / "OstrelHub.app", "file"); }, std::nullopt},
        {"an empty hub directory", [](const fs::path& hub) { fs::create_directories(hub); },
         std::nullopt},
        {"no hub directory at all", [](const fs::path&) {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case keeps the entries of one case from satisfying the lookup of the
        // next.
        TempDir root;
        c.make(root / std::string(HUB_DIR_NAME));
        const std::optional<fs::path> found = installed_entry(root.path());
        if (c.expected) {
            // The optional is compared whole, so a lookup that finds nothing fails this check
            // instead of being dereferenced while empty.
            EXPECT_EQ(found, root / std::string(HUB_DIR_NAME) / *c.expected);
        } else {
            EXPECT_EQ(found, std::nullopt);
        }
    }
}

TEST(LocationsTest, AGivenRootIsTakenAsItIsAndNeverCreated) {
    TempDir scratch;
    const fs::path root = scratch / "absent";
    EXPECT_EQ(state_root(root), root);
    EXPECT_EQ(hub_dir(root), root / "hub");
    EXPECT_EQ(lock_path(root), root / ".hub-install.lock");
    EXPECT_EQ(failure_path(root), root / ".hub-update-failed");
    EXPECT_EQ(installed_entry(root), std::nullopt);
    // symlink_status does not follow links, so even a dangling link left at the root would count
    // as created.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root)));
    EXPECT_EQ(hub_dir(fs::path("relative")), fs::path("relative") / "hub")
        << "a relative root was changed";
}

class DefaultRootTest : public ::testing::Test {
protected:
    TempDir home;
    // Both this and data are initialised from home, so home has to be declared first. Destruction
    // runs in reverse, which ends the override before the folder it names goes away.
    ScopedEnv env{"HOME", home.path().string()};
    fs::path data = home / "Library" / "Application Support" / "OstrelVandrel";
};

TEST_F(DefaultRootTest, EveryLookUpResolvesAndRestrictsTheDataDirectory) {
    fs::create_directories(data);
    ::chmod(data.c_str(), 0755);
    // This call must come before the stat: a lookup that finds no hub is still expected to narrow
    // the directory from 0755 to 0700.
    EXPECT_EQ(installed_entry(), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(hub_dir(), data / "hub");
    write_text(data / "hub" / "run.py", "py");
    EXPECT_EQ(installed_entry(), data / "hub" / "run.py");
}

TEST_F(DefaultRootTest, AFileInThePlaceOfTheDataDirectoryFailsEveryLookUp) {
    write_text(data, "not a folder");
    const auto before = snapshot(home.path());
    // A blocked data directory has to throw, since an empty result would read as no hub being
    // installed.
    EXPECT_THROW(installed_entry(), fs::filesystem_error);
    EXPECT_THROW(hub_dir(), fs::filesystem_error);
    EXPECT_EQ(snapshot(home.path()), before);
}

}  // namespace
}  // namespace ostrel::bootstrap
