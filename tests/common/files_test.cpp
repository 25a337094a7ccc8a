#include "updater/common/files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#ifdef __linux__
#include <sys/mount.h>
#endif

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/bounded_child.h"
#include "tests/support/other_user.h"
#include "tests/support/temp_tree.h"

namespace updater::common {
namespace {

using test_support::read_text;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

// A tree with links that lead out of it, and an outside world they point at.
class TreeRemovalTest : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path tree = tmp / "tree";
    fs::path outside = tmp / "outside";

    void SetUp() override {
        write_text(outside / "keep.txt", "outside data");
        write_text(outside / "sub/deep.txt", "deeper");
        write_text(tree / "a/b/c/file.txt", "inside");
        write_text(tree / "top.txt", "top");
        fs::create_directory_symlink(outside, tree / "a/link-to-outside-dir");
        fs::create_symlink(outside / "keep.txt", tree / "a/b/link-to-outside-file");
        fs::create_symlink(tmp / "missing", tree / "dangling");
    }
};

TEST_F(TreeRemovalTest, RemovesTheTreeWithoutFollowingLinksOut) {
    const auto before = snapshot(outside);
    common::remove_tree_quietly(tree);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(snapshot(outside), before);
}

TEST_F(TreeRemovalTest, LeavesALinkOrAPlainFileAtThePathInPlace) {
    fs::create_directory_symlink(tree, tmp / "link-to-tree");
    write_text(tmp / "plain", "plain");
    const auto before = snapshot(tmp.path());
    // A trailing "/" or "/." makes the system resolve a link in the last component, so
    // these spellings would empty the link's target were the path opened whole.
    const std::pair<const char*, fs::path> cases[] = {
        {"link", tmp / "link-to-tree"},
        {"link with a trailing slash", tmp.path().string() + "/link-to-tree/"},
        {"link with trailing slashes", tmp.path().string() + "/link-to-tree//"},
        {"link with a trailing dot", tmp / "link-to-tree/."},
        {"parent of a link", tmp / "link-to-tree/a/.."},
        {"plain file", tmp / "plain"},
        {"plain file with a trailing slash", tmp.path().string() + "/plain/"},
        {"missing", tmp / "missing"},
    };
    for (const auto& [name, path] : cases) {
        SCOPED_TRACE(name);
        common::remove_tree_quietly(path);
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

TEST_F(TreeRemovalTest, ATrailingSlashStillRemovesADirectory) {
    common::remove_tree_quietly(tree.string() + "/");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
}

#ifdef __linux__
// A volume mounted inside the tree, or a folder bound there, is not the tree's: removing the
// tree must leave what it holds, and so must removing a tree that is such a mount itself.
// Needs the right to mount, which the tests have here as root.
TEST_F(TreeRemovalTest, LeavesWhatAMountInsideTheTreeHolds) {
    struct Case {
        const char* name;
        const char* type;  // a file system to mount, or nullptr for a bind mount of `outside`
        fs::path at;       // where it is mounted
        fs::path removed;  // the tree removed
    };
    const Case cases[] = {
        {"a folder bound inside", nullptr, tree / "a/b/bound", tree},
        {"another file system inside", "tmpfs", tree / "a/b/volume", tree},
        {"a tree that is a bound folder itself", nullptr, tree, tree},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tree);
        fs::remove_all(outside);
        SetUp();
        fs::create_directories(c.at);
        const int mounted = c.type
                                ? ::mount(c.type, c.at.c_str(), c.type, 0, "size=1m")
                                : ::mount(outside.c_str(), c.at.c_str(), nullptr, MS_BIND, nullptr);
        if (mounted != 0) GTEST_SKIP() << "cannot mount here: " << std::strerror(errno);
        struct Unmount {
            fs::path at;
            ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
        } unmount{c.at};
        if (c.type) write_text(c.at / "volume.txt", "on the volume");
        const auto held = snapshot(c.at);

        common::remove_tree_quietly(c.removed);

        EXPECT_EQ(snapshot(c.at), held);
        if (c.at != c.removed) {
            EXPECT_FALSE(fs::exists(tree / "top.txt"));
            EXPECT_FALSE(fs::exists(tree / "a/b/c"));
        }
    }
}
#endif

// Trees an owner cannot delete as they stand, though the engine made them: a bundle's read-only
// folder, a folder its owner cannot even read, a path deeper than the descriptors a process may
// hold (256 is macOS's usual limit). Each row runs as an ordinary user owning the tree, under
// that limit, and the tree must go whole. A link inside leads to a read-only folder outside,
// owned by the same user: it must keep its mode and its file, so nothing was followed.
TEST(TreeRemovalAsOwnerTest, RemovesWhatItsOwnerCanMakeRemovable) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& tree)> arrange;
    };
    const auto locked = [](mode_t mode) {
        return [mode](const fs::path& tree) {
            write_text(tree / "Contents/locked/file", "x");
            write_text(tree / "Contents/locked/sub/file", "y");
            fs::create_directory_symlink(tree.parent_path() / "outside",
                                         tree / "Contents/locked/out");
            fs::permissions(tree / "Contents/locked/sub", fs::perms(mode));
            fs::permissions(tree / "Contents/locked", fs::perms(mode));
            fs::permissions(tree, fs::perms(mode));
        };
    };
    const Case cases[] = {
        {"read-only folders, the tree's own included", locked(0555)},
        {"folders their owner may not read or search", locked(0)},
        {"a path 300 folders deep",
         [](const fs::path& tree) {
             fs::path deep = tree;
             for (int i = 0; i < 300; ++i) deep /= "d";
             write_text(deep / "file", "deep");
             fs::create_directory_symlink(tree.parent_path() / "outside", deep / "out");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path tree = tmp / "tree";
        const fs::path outside = tmp / "outside";
        write_text(outside / "keep.txt", "outside");
        c.arrange(tree);
        fs::permissions(outside, fs::perms(0555));
        const test_support::UserIds user = test_support::ordinary_user();
        test_support::give_tree_to(tmp.path(), user);

        const test_support::ChildResult child =
            test_support::run_bounded(test_support::as_user(user, [&] {
                const struct rlimit limit = {256, 256};
                if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("setrlimit");
                common::remove_tree_quietly(tree);
                return std::string();
            }));

        ASSERT_TRUE(child.finished) << child.output;
        EXPECT_EQ(child.output, "");
        EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
        EXPECT_EQ(read_text(outside / "keep.txt"), "outside");
        EXPECT_EQ(fs::status(outside).permissions(), fs::perms(0555));
    }
}

TEST(ExistenceTest, AbsenceCoversMissingNotADirectoryAndLinkLoops) {
    TempDir tmp;
    write_text(tmp / "file", "x");
    fs::create_directory(tmp / "dir");
    fs::create_directory_symlink(tmp / "dir", tmp / "link-to-dir");
    fs::create_symlink(tmp / "nowhere", tmp / "dangling");
    fs::create_symlink(tmp / "loop-b", tmp / "loop-a");
    fs::create_symlink(tmp / "loop-a", tmp / "loop-b");
    // The last two answer for the entry itself, a link not followed.
    struct Case {
        const char* name;
        fs::path path;
        bool exists;
        bool is_dir;
        bool entry_exists;
        bool is_real_dir;
    };
    const Case cases[] = {
        {"file", tmp / "file", true, false, true, false},
        {"directory", tmp / "dir", true, true, true, true},
        {"link to a directory", tmp / "link-to-dir", true, true, true, false},
        {"missing", tmp / "missing", false, false, false, false},
        {"dangling link", tmp / "dangling", false, false, true, false},
        {"through a file", tmp / "file/below", false, false, false, false},
        {"link loop", tmp / "loop-a", false, false, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(common::path_exists(c.path), c.exists);
        EXPECT_EQ(common::is_existing_dir(c.path), c.is_dir);
        EXPECT_EQ(common::entry_exists(c.path), c.entry_exists);
        EXPECT_EQ(common::is_real_dir(c.path), c.is_real_dir);
    }
}

TEST(ExistenceTest, OtherErrorsOfTheTestAreRaised) {
    TempDir tmp;
    const fs::path too_long = tmp / std::string(300, 'n');
    try {
        common::path_exists(too_long);
        FAIL() << "no error";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ENAMETOOLONG);
        EXPECT_EQ(e.path1(), too_long);
    }
    EXPECT_THROW(common::is_existing_dir(too_long), fs::filesystem_error);
    EXPECT_THROW(common::entry_exists(too_long), fs::filesystem_error);
    EXPECT_THROW(common::is_real_dir(too_long), fs::filesystem_error);
}

TEST(WriteFileTest, NeverWritesThroughALinkAtTheName) {
    TempDir tmp;
    write_text(tmp / "target", "outside");
    fs::create_symlink(tmp / "target", tmp / "link");
    try {
        common::write_file(tmp / "link", "overwritten");
        FAIL() << "wrote through a link";
    } catch (const fs::filesystem_error& e) {
        EXPECT_EQ(e.code().value(), ELOOP);
    }
    EXPECT_EQ(read_text(tmp / "target"), "outside");
    EXPECT_TRUE(fs::is_symlink(tmp / "link"));
}

TEST(WriteFileTest, TruncatesAndWritesWhole) {
    TempDir tmp;
    write_text(tmp / "f", "a much longer old content");
    common::write_file(tmp / "f", "new");
    EXPECT_EQ(read_text(tmp / "f"), "new");
    EXPECT_EQ(common::read_file(tmp / "f"), "new");
    EXPECT_THROW(common::read_file(tmp / "missing"), fs::filesystem_error);
}

}  // namespace
}  // namespace updater::common
