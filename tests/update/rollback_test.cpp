#include "updater/update/rollback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "tests/support/temp_tree.h"
#include "updater/common/files.h"
#include "updater/errors/errors.h"
#include "updater/floor/floor.h"
#include "updater/update/markers.h"
#include "updater/update/plan.h"
#include "updater/update/staging.h"

namespace updater::update {
namespace {

using errors::UpdateError;
using errors::detail::cause_of;
using floor::read_floor;
using floor::set_floor;
using test_support::read_text;
using test_support::ScopedEnv;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::TempDir;
using test_support::write_text;
namespace fs = std::filesystem;

constexpr const char* kNothingToGoBackTo = "there is no previous version to go back to";

// Stands in for the process ending: an error that is neither the file system's nor an
// UpdateError.
struct Interrupted : std::exception {};

// The clause an operating-system error of `code` about `file` gives in a message.
std::string reason(std::errc code, const fs::path& file) {
    const std::error_code error = make_error_code(code);
    return "errno " + std::to_string(error.value()) + "; " + error.message() + "; " + file.string();
}

std::string could_not_go_back(const std::string& version, const std::string& reason) {
    return "could not go back to " + version + " — nothing was changed (" + reason + ")";
}

// An install beside its kept previous bundle, with the floor in a scratch state directory.
class RollbackTest : public ::testing::Test {
public:
    TempDir tmp;
    ScopedEnv state{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    fs::path parent = tmp / "parent";
    fs::path app = parent / "hub";
    fs::path previous = parent / "hub.previous";
    fs::path aside = parent / "hub.rollback-tmp";

    void SetUp() override { fs::create_directories(parent); }

    // A bundle whose marker says `version` and whose program says which bundle it is.
    static void bundle(const fs::path& dir, const std::string& version) {
        write_text(dir / BUNDLE_MARKER, version);
        write_text(dir / "Contents/MacOS/Hub", "binary " + version);
    }
    static std::string program_in(const fs::path& dir) {
        return read_text(dir / "Contents/MacOS/Hub");
    }
    static bool present(const fs::path& p) { return fs::exists(fs::symlink_status(p)); }

    std::optional<std::string> path_floor() const {
        return read_floor(detail::product_key(app, std::nullopt));
    }

    // Rolls back and checks that the kept 1.0 bundle is in place, consumed, with no aside left
    // and the path key's floor lowered to it.
    void expect_rolled_back_to_1_0() {
        EXPECT_EQ(rollback(app), "1.0");
        EXPECT_EQ(program_in(app), "binary 1.0");
        EXPECT_FALSE(present(previous));
        EXPECT_FALSE(present(aside));
        EXPECT_EQ(path_floor(), "1.0");
    }

    static fs::filesystem_error rename_error(const fs::path& from, const fs::path& to,
                                             std::errc code) {
        return fs::filesystem_error("rename", from, to, make_error_code(code));
    }

    // A rename that fails with an input/output error for one (from, to) pair.
    static detail::RenameFn failing_on(fs::path from, fs::path to) {
        return [from, to](const fs::path& a, const fs::path& b) {
            if (a == from && b == to) throw rename_error(a, b, std::errc::io_error);
            fs::rename(a, b);
        };
    }

    // `call` must raise UpdateError with `message`, and a file-system error with the code
    // `cause` as its cause, or no cause for nullopt.
    static void expect_update_error(const std::function<void()>& call, const std::string& message,
                                    std::optional<std::errc> cause) {
        try {
            call();
            ADD_FAILURE() << "no UpdateError";
        } catch (const UpdateError& e) {
            EXPECT_EQ(e.what(), message);
            const std::exception_ptr nested = cause_of(e);
            if (!cause) {
                EXPECT_FALSE(nested);
                return;
            }
            try {
                if (nested) std::rethrow_exception(nested);
                ADD_FAILURE() << "no cause";
            } catch (const fs::filesystem_error& f) {
                EXPECT_EQ(f.code(), *cause);
            } catch (...) {
                ADD_FAILURE() << "the cause is not a file-system error";
            }
        }
    }
};

TEST_F(RollbackTest, RestoresTheKeptBundleConsumesItAndLowersTheFloor) {
    bundle(app, "2.0");
    bundle(previous, "1.0");
    set_floor(detail::product_key(app, std::nullopt), "2.0");

    EXPECT_EQ(rollback_available(app), "1.0");
    expect_rolled_back_to_1_0();

    // A second rollback would otherwise flip back to 2.0 while seeming to go further back.
    EXPECT_EQ(rollback_available(app), "");
    const Snapshot before = snapshot(tmp.path());
    expect_update_error([&] { rollback(app); }, kNothingToGoBackTo, std::nullopt);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(RollbackTest, NothingUsableToGoBackToIsRefusedAndTouchesNothing) {
    struct Case {
        const char* name;
        std::function<void(RollbackTest&)> arrange;
    };
    const Case cases[] = {
        {"first install: no kept bundle", [](RollbackTest&) {}},
        {"kept bundle without its marker",
         [](RollbackTest& t) { write_text(t.previous / "Contents/MacOS/Hub", "binary 1.0"); }},
        {"empty marker", [](RollbackTest& t) { bundle(t.previous, ""); }},
        {"marker of white space only", [](RollbackTest& t) { bundle(t.previous, " \t\u3000\n"); }},
        {"unreadable marker (a directory)",
         [](RollbackTest& t) { fs::create_directories(t.previous / BUNDLE_MARKER); }},
        {"a plain file at the kept bundle's name",
         [](RollbackTest& t) { write_text(t.previous, "1.0"); }},
        // Followed, the link would be installed as the application, pointing anywhere.
        {"a link to a bundle at the kept bundle's name",
         [](RollbackTest& t) {
             bundle(t.tmp / "elsewhere", "1.0");
             fs::create_directory_symlink(t.tmp / "elsewhere", t.previous);
         }},
        {"a dangling link at the kept bundle's name",
         [](RollbackTest& t) { fs::create_symlink(t.tmp / "gone", t.previous); }},
        // A version written only beside the kept bundle was never inside it.
        {"a note beside a kept bundle without a marker",
         [](RollbackTest& t) {
             write_text(t.previous / "Contents/MacOS/Hub", "binary 1.0");
             write_text(t.parent / "hub.previous.version", "1.0");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "state");
        fs::remove_all(tmp / "elsewhere");
        fs::remove_all(parent);
        bundle(app, "2.0");
        set_floor("hub", "2.0");
        c.arrange(*this);
        const Snapshot before = snapshot(tmp.path());

        EXPECT_EQ(rollback_available(app), "");
        expect_update_error([&] { rollback(app, {.product = "hub"}); }, kNothingToGoBackTo,
                            std::nullopt);
        EXPECT_EQ(snapshot(tmp.path()), before);
    }
}

TEST_F(RollbackTest, MarkerIsReadWithoutSurroundingWhiteSpace) {
    bundle(app, "2.0");
    bundle(previous, " 1.0\n");
    EXPECT_EQ(rollback_available(app), "1.0");
    EXPECT_EQ(rollback(app), "1.0");
    EXPECT_EQ(path_floor(), "1.0");
    EXPECT_EQ(read_text(app / BUNDLE_MARKER), " 1.0\n") << "the bundle moves in unchanged";
}

// Only absence means "nothing to go back to"; any other failure to look is not hidden as one.
TEST_F(RollbackTest, AKeptBundleThatCannotBeTestedIsAnErrorNotAbsence) {
    // The application directory's own name fits; with the suffix appended it is too long.
    const fs::path long_app = parent / std::string(250, 'a');
    bundle(long_app, "2.0");
    const Snapshot before = snapshot(tmp.path());
    EXPECT_THROW(rollback_available(long_app), fs::filesystem_error);
    EXPECT_THROW(rollback(long_app), fs::filesystem_error);
    EXPECT_EQ(snapshot(tmp.path()), before);
}

TEST_F(RollbackTest, MovesTheKeptBundleInWhateverIsOrWasAtTheApplicationDirectory) {
    struct Case {
        const char* name;
        std::function<void(RollbackTest&)> arrange;
        // Appended to the application directory's path as the caller spells it.
        const char* spelling = "";
    };
    const Case cases[] = {
        {"no application directory", [](RollbackTest&) {}},
        {"an aside left by an interrupted rollback is dropped first",
         [](RollbackTest& t) {
             bundle(t.app, "2.0");
             bundle(t.aside, "1.5");
         }},
        {"an aside left with no application directory",
         [](RollbackTest& t) { bundle(t.aside, "2.0"); }},
        // Moved aside as the link it is, it would block every later rollback if it stayed.
        {"an application directory that is a link: the link goes, never its target",
         [](RollbackTest& t) {
             bundle(t.tmp / "elsewhere", "2.0");
             fs::create_directory_symlink(t.tmp / "elsewhere", t.app);
         }},
        {"a dangling link at the application directory",
         [](RollbackTest& t) { fs::create_symlink(t.tmp / "gone", t.app); }},
        {"a link left at the aside name is unlinked, never followed",
         [](RollbackTest& t) {
             bundle(t.tmp / "elsewhere", "2.0");
             fs::create_directory_symlink(t.tmp / "elsewhere", t.aside);
         }},
        {"spelled with a trailing separator", [](RollbackTest& t) { bundle(t.app, "2.0"); }, "/"},
        {"spelled with a trailing dot", [](RollbackTest& t) { bundle(t.app, "2.0"); }, "/."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "state");
        fs::remove_all(tmp / "elsewhere");
        fs::remove_all(parent);
        bundle(previous, "1.0");
        c.arrange(*this);
        const Snapshot elsewhere = snapshot(tmp / "elsewhere");

        EXPECT_EQ(rollback(app.string() + c.spelling), "1.0");
        EXPECT_FALSE(fs::is_symlink(app));
        EXPECT_EQ(program_in(app), "binary 1.0");
        EXPECT_FALSE(present(previous));
        EXPECT_FALSE(present(aside));
        EXPECT_EQ(path_floor(), "1.0");
        EXPECT_EQ(snapshot(tmp / "elsewhere"), elsewhere);
    }
}

// A leftover aside costs nothing but room: the rollback completes, and the next one clears it.
// Whatever stands at the aside name, before the rollback or left by its own removal, would
// fail the first rename of this rollback and of every later one: a tree goes under a staging
// name for the sweep, a link or a file is unlinked (the link's target untouched), and the
// rollbacks after two more updates go through as well.
TEST_F(RollbackTest, WhatStandsAtTheAsideNameNeverBlocksARollback) {
    struct Case {
        const char* name;
        std::function<void(RollbackTest&)> arrange;
        detail::RemoveFn remove_quietly;
        // What is left under a staging name for the sweep.
        std::vector<std::string> left_for_sweep;
    };
    const detail::RemoveFn cannot_remove = [](const fs::path&) {};
    const Case cases[] = {
        {"a tree the removal cannot empty, before and after",
         [](RollbackTest& t) { bundle(t.aside, "1.5"); },
         cannot_remove,
         {"binary 1.5", "binary 2.0"}},
        {"a plain file",
         [](RollbackTest& t) { write_text(t.aside, "in the way"); },
         common::remove_tree_quietly,
         {}},
        {"a link to a tree that looks like a bundle",
         [](RollbackTest& t) { fs::create_directory_symlink(t.tmp / "elsewhere", t.aside); },
         common::remove_tree_quietly,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "state");
        fs::remove_all(parent);
        bundle(tmp / "elsewhere", "0.1");
        bundle(app, "2.0");
        bundle(previous, "1.0");
        c.arrange(*this);

        EXPECT_EQ(detail::rollback(app, {}, detail::rename_path, c.remove_quietly), "1.0");
        EXPECT_EQ(program_in(app), "binary 1.0");
        EXPECT_FALSE(present(aside));
        EXPECT_FALSE(present(previous));
        std::vector<std::string> left;
        for (const fs::directory_entry& entry : fs::directory_iterator(parent)) {
            if (detail::is_staging_name(entry.path().filename().string())) {
                left.push_back(program_in(entry.path()));
            }
        }
        std::sort(left.begin(), left.end());
        EXPECT_EQ(left, c.left_for_sweep);
        EXPECT_EQ(program_in(tmp / "elsewhere"), "binary 0.1");

        for (const char* version : {"3.0", "4.0"}) {
            const fs::path staging = parent / (std::string(".ostrel-update-next") + version[0]);
            bundle(staging, version);
            detail::atomic_swap(staging, app);
            EXPECT_EQ(rollback(app), "1.0");
            EXPECT_EQ(program_in(app), "binary 1.0");
            EXPECT_FALSE(present(aside));
        }
    }
}

// Each row makes one step fail: the error carries the version and the system's reason, the
// current and the kept bundle are exactly where they were, and the next rollback still works.
TEST_F(RollbackTest, AFailedRenameLeavesBothBundlesInPlace) {
    struct Case {
        const char* name;
        std::function<detail::RenameFn(RollbackTest&)> rename;
        // The failed rename's target, which the message names as the file.
        fs::path RollbackTest::*target;
    };
    const Case cases[] = {
        {"the current bundle cannot be moved aside",
         [](RollbackTest& t) { return failing_on(t.app, t.aside); }, &RollbackTest::aside},
        {"the kept bundle cannot be moved in: the current one is moved back",
         [](RollbackTest& t) { return failing_on(t.previous, t.app); }, &RollbackTest::app},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "state");
        fs::remove_all(parent);
        bundle(app, "2.0");
        bundle(previous, "1.0");
        set_floor(detail::product_key(app, std::nullopt), "2.0");
        const Snapshot before = snapshot(tmp.path());

        expect_update_error([&] { detail::rollback(app, {}, c.rename(*this)); },
                            could_not_go_back("1.0", reason(std::errc::io_error, this->*c.target)),
                            std::errc::io_error);
        EXPECT_EQ(snapshot(tmp.path()), before);
        expect_rolled_back_to_1_0();
    }
}

// A refused rollback leaves nothing that the next update's swap would trip over: the swap keeps
// the current bundle as the previous one, and a rollback after it goes back to that.
TEST_F(RollbackTest, TheNextUpdateAfterAFailedRollbackSwapsAsUsual) {
    bundle(app, "2.0");
    bundle(previous, "1.0");
    EXPECT_THROW(detail::rollback(app, {}, failing_on(previous, app)), UpdateError);

    const fs::path staging = parent / ".ostrel-update-abcdefgh";
    bundle(staging, "3.0");
    detail::atomic_swap(staging, app);
    EXPECT_EQ(program_in(app), "binary 3.0");
    EXPECT_EQ(program_in(previous), "binary 2.0");
    EXPECT_FALSE(present(aside));

    EXPECT_EQ(rollback(app), "2.0");
    EXPECT_EQ(program_in(app), "binary 2.0");
}

// Both rows leave the current bundle under the aside name and no application directory; the
// next rollback goes back to the kept bundle, and the current one is lost.
TEST_F(RollbackTest, ABundleStrandedAsideIsRecoveredByTheNextRollback) {
    struct Case {
        const char* name;
        std::function<detail::RenameFn(RollbackTest&)> rename;
        bool update_error;
    };
    const Case cases[] = {
        {"the move back fails as well: its error is the cause",
         [](RollbackTest& t) {
             return detail::RenameFn([&t](const fs::path& a, const fs::path& b) {
                 if (a == t.previous) throw rename_error(a, b, std::errc::io_error);
                 if (a == t.aside) throw rename_error(a, b, std::errc::no_space_on_device);
                 fs::rename(a, b);
             });
         },
         true},
        // An error that is not the file system's stands in for the process ending between
        // the two renames: it passes unchanged and nothing is moved back.
        {"the process ends between the two renames",
         [](RollbackTest& t) {
             return detail::RenameFn([&t](const fs::path& a, const fs::path& b) {
                 if (a == t.previous) throw Interrupted();
                 fs::rename(a, b);
             });
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "state");
        fs::remove_all(parent);
        bundle(app, "2.0");
        bundle(previous, "1.0");
        set_floor(detail::product_key(app, std::nullopt), "2.0");

        if (c.update_error) {
            expect_update_error(
                [&] { detail::rollback(app, {}, c.rename(*this)); },
                could_not_go_back("1.0", reason(std::errc::no_space_on_device, app)),
                std::errc::no_space_on_device);
        } else {
            EXPECT_THROW(detail::rollback(app, {}, c.rename(*this)), Interrupted);
        }
        EXPECT_FALSE(present(app));
        EXPECT_EQ(program_in(aside), "binary 2.0");
        EXPECT_EQ(program_in(previous), "binary 1.0");
        EXPECT_EQ(path_floor(), "2.0");

        expect_rolled_back_to_1_0();
    }
}

// With no application directory, whatever the removal left at the aside name (here a link to
// a tree that looks like a bundle) was never installed: a failed move-in must not install it.
TEST_F(RollbackTest, WhatStaysAtTheAsideNameIsNeverMovedIn) {
    bundle(previous, "1.0");
    bundle(tmp / "elsewhere", "0.1");
    fs::create_directory_symlink(tmp / "elsewhere", aside);
    EXPECT_THROW(detail::rollback(app, {}, failing_on(previous, app)), UpdateError);
    EXPECT_FALSE(present(app));
    EXPECT_FALSE(present(aside));
    EXPECT_EQ(program_in(previous), "binary 1.0");
    EXPECT_EQ(program_in(tmp / "elsewhere"), "binary 0.1");
}

TEST_F(RollbackTest, TheFloorIsSetUnderTheKeyOfTheProductGiven) {
    struct Case {
        const char* name;
        std::optional<std::string> product;
        bool hub_lowered;
    };
    const Case cases[] = {
        {"the product an install is updated under", "hub", true},
        {"no product: the path key", std::nullopt, false},
        {"an empty product: the path key", "", false},
    };
    const manifest::Manifest restored_release(
        {.version = "1.0",
         .runtime_version = "3.11",
         .files = {manifest::FileEntry(
             {"Contents/MacOS/Hub", std::string(64, '0'), 10, "https://127.0.0.1/Hub"})}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmp / "state");
        fs::remove_all(parent);
        bundle(app, "2.0");
        bundle(previous, "1.0");
        set_floor("hub", "2.0");
        set_floor(detail::product_key(app, std::nullopt), "2.0");

        EXPECT_EQ(rollback(app, {.product = c.product}), "1.0");
        EXPECT_EQ(read_floor("hub"), c.hub_lowered ? "1.0" : "2.0");
        EXPECT_EQ(path_floor(), c.hub_lowered ? "2.0" : "1.0");
        // What the key decides: whether the restored release's manifest may be applied again
        // by an updater that passes the product "hub".
        if (c.hub_lowered) {
            EXPECT_NO_THROW(plan(restored_release, app, {.product = "hub"}));
        } else {
            EXPECT_THROW(plan(restored_release, app, {.product = "hub"}), UpdateError);
        }
    }
}

TEST_F(RollbackTest, AFloorThatCannotBeWrittenDoesNotFailTheRollback) {
    write_text(tmp / "blocker", "a file where the state directory's parent should be");
    ScopedEnv unwritable("OSTREL_UPDATER_STATE_DIR", (tmp / "blocker/state").string());
    bundle(app, "2.0");
    bundle(previous, "1.0");
    EXPECT_EQ(rollback(app), "1.0");
    EXPECT_EQ(program_in(app), "binary 1.0");
    EXPECT_FALSE(present(previous));
    EXPECT_FALSE(present(aside));
    EXPECT_EQ(read_text(tmp / "blocker"), "a file where the state directory's parent should be");
}

}  // namespace
}  // namespace updater::update
