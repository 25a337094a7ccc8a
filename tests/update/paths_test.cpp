/*
 * Checks safe_relpath, which turns a path listed in an update into a destination below a base
 * directory. One table holds spellings that are accepted and normalised, another those refused
 * with a single fixed message, and the last test covers a relative base.
 */
#include "updater/update/paths.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_tree.h"
#include "updater/errors/errors.h"

namespace updater::update {
namespace {

using errors::UpdateError;
using errors::detail::cause_of;

using detail::safe_relpath;
namespace fs = std::filesystem;

constexpr const char* kInvalid = "this update lists an invalid file path and was not applied";

TEST(SafeRelpathTest, AcceptedPathsResolveInsideTheBase) {
    const fs::path base = "/srv/app";
    // Empty and "." parts vanish, so "a//b/./c/" becomes a/b/c and "." is the base itself. Only a
    // part that is exactly ".." climbs, hence "..." and "name.." are ordinary names.
    const std::pair<const char*, const char*> cases[] = {
        {"a/b.txt", "/srv/app/a/b.txt"},
        {"a//b/./c/", "/srv/app/a/b/c"},
        {".", "/srv/app"},
        {"./", "/srv/app"},
        {"./a", "/srv/app/a"},
        {"with blank/inside name", "/srv/app/with blank/inside name"},
        {"...", "/srv/app/..."},
        {"name../x..", "/srv/app/name../x.."},
        {"Contents/MacOS/Ostrel Hub", "/srv/app/Contents/MacOS/Ostrel Hub"},
        {"caf\u00e9/\u65e5\u672c", "/srv/app/caf\u00e9/\u65e5\u672c"},
    };
    for (const auto& [rel, expected] : cases) {
        SCOPED_TRACE(rel);
        // Paths compare part by part, and a closing slash counts as an empty last part, so the
        // result must not keep the one from the input.
        EXPECT_EQ(safe_relpath(base, rel), fs::path(expected));
    }
}

TEST(SafeRelpathTest, AttacksAndMalformedPathsAreRefusedAsInvalid) {
    // Any ".." part is refused, even in "a/../b", which would stay inside the base. The values are
    // std::string because of the last row: its explicit length of 10 keeps what follows the NUL,
    // where a plain literal would end at "a".
    const std::pair<const char*, std::string> cases[] = {
        {"empty", ""},
        {"leading blank", " a"},
        {"trailing blank", "a "},
        {"leading tab", "\ta"},
        {"trailing line feed", "a\n"},
        {"trailing no-break space", "a\u00a0"},
        {"leading ideographic space", "\u3000a"},
        {"backslash traversal", "..\\..\\etc\\passwd"},
        {"backslash inside", "a\\b"},
        {"drive letter", "C:/Windows/x"},
        {"colon inside", "a:b"},
        {"absolute", "/etc/passwd"},
        {"absolute with doubled slash", "//etc/passwd"},
        {"parent alone", ".."},
        {"climbs up first", "../outside"},
        {"climbs down and back up", "a/../b"},
        {"trailing parent", "a/b/.."},
        {"deep escape", "a/../../../../etc/cron.d/x"},
        {"nul byte truncates the name", std::string("a\0/../../x", 10)},
    };
    for (const auto& [name, rel] : cases) {
        SCOPED_TRACE(name);
        try {
            safe_relpath("/srv/app", rel);
            FAIL() << "accepted";
        } catch (const UpdateError& e) {
            EXPECT_STREQ(e.what(), kInvalid);
            EXPECT_FALSE(cause_of(e));
        }
    }
}

TEST(SafeRelpathTest, RelativeBaseIsJoinedToTheWorkingDirectoryAndNormalisedLexically) {
    test_support::TempDir tmp;
    const fs::path old_cwd = fs::current_path();
    fs::create_directories(tmp / "real/app");
    fs::create_directory_symlink(tmp / "real", tmp / "link");
    fs::current_path(tmp.path());
    // The working directory as the process reports it, links in the temporary folder's own
    // path resolved: that is what a relative base is joined to.
    const fs::path cwd = fs::current_path();
    const fs::path relative = safe_relpath("app-dir", "a/b");
    // x doesn't exist, yet "x/.." cancels out in the text alone, and link stays as spelled and
    // doesn't become real.
    const fs::path through_link = safe_relpath("./x/../link/app/", "f");
    // Restored before the checks, as later tests in the same process share the working directory.
    fs::current_path(old_cwd);

    EXPECT_EQ(relative, cwd / "app-dir/a/b");
    EXPECT_TRUE(relative.is_absolute());
    // Links are not resolved: the destination keeps the spelling of the base.
    EXPECT_EQ(through_link, cwd / "link/app/f");
}

}  // namespace
}  // namespace updater::update
