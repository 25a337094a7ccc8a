/*
 * Checks where the hub puts its data below the home folder, which permissions that place gets and
 * what happens when something else sits there. The fixture points HOME at a temporary tree, so
 * data_dir() and apps_root() act on real folders whose state is read back afterwards. The last
 * test does without the fixture and only asks for the home folder.
 */
#include "hub/paths.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/support/temp_tree.h"

namespace ostrel::hub {
namespace {

namespace fs = std::filesystem;
using updater::test_support::read_text;
using updater::test_support::ScopedEnv;
using updater::test_support::TempDir;
using updater::test_support::write_text;

// Keeps the set-id and sticky bits beside the nine permission bits, so a stray special bit also
// fails a comparison with 0700.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class HubPathsTest : public ::testing::Test {
protected:
    // Members are initialised in the order written: the tree has to exist before env and support
    // take its path.
    TempDir home;
    ScopedEnv env{"HOME", home.path().string()};
    fs::path support = home / "Library" / "Application Support";
    fs::path expected = support / "OstrelVandrel";
};

TEST_F(HubPathsTest, MakesTheDataDirectoryWithItsParentsOwnerOnly) {
    EXPECT_EQ(data_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
    EXPECT_EQ(mode_of(expected), 0700u);
    // The user's own folders keep the ordinary permissions of a new folder.
    fs::create_directory(home / "ordinary");
    // The umask decides the mode of a new folder, so a sibling gives the value to expect, not a
    // fixed number.
    EXPECT_EQ(mode_of(support), mode_of(home / "ordinary"));
}

TEST_F(HubPathsTest, ReRestrictsAWiderDataDirectoryOnEveryUse) {
    // The unary plus turns each lambda into a plain function pointer, which gives the list a
    // single element type.
    for (const auto& use : {+[] { return data_dir(); }, +[] { return apps_root(); }}) {
        fs::create_directories(expected);
        ::chmod(expected.c_str(), 0755);
        ::chmod(support.c_str(), 0755);
        use();
        EXPECT_EQ(mode_of(expected), 0700u);
        EXPECT_EQ(mode_of(support), 0755u) << "a parent was changed";
    }
}

TEST_F(HubPathsTest, AFileInThePlaceOfTheDataDirectoryIsTheFileSystemsError) {
    write_text(expected, "not a folder");
    EXPECT_THROW(data_dir(), fs::filesystem_error);
    EXPECT_THROW(apps_root(), fs::filesystem_error);
    EXPECT_EQ(read_text(expected), "not a folder");
}

TEST_F(HubPathsTest, AppsRootIsMadeInsideTheDataDirectory) {
    const fs::path apps = apps_root();
    EXPECT_EQ(apps, expected / "apps");
    EXPECT_TRUE(fs::is_directory(apps));
    EXPECT_EQ(apps_root(), apps) << "an existing folder is no error";
}

TEST(HubHomeTest, WithoutHomeTheUserDatabaseNamesIt) {
    const passwd* account = ::getpwuid(::getuid());
    ASSERT_NE(account, nullptr);
    struct Case {
        const char* name;
        std::optional<std::string> home;
    };
    // An empty HOME names no folder: taken as it is, the data directory would be made in
    // whatever folder the program was started from.
    for (const Case& c : {Case{"HOME unset", std::nullopt}, Case{"HOME set but empty", ""}}) {
        SCOPED_TRACE(c.name);
        ScopedEnv env("HOME", c.home);
        EXPECT_EQ(detail::home_dir(), fs::path(account->pw_dir));
    }
}

}  // namespace
}  // namespace ostrel::hub
