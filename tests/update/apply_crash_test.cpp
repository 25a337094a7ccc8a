// An update in a real child process killed with SIGKILL at chosen moments: the application
// directory must hold the old bundle or the new one, complete (or, only between the swap's two
// renames, nothing, with the old bundle under ".bak"), and a later update must succeed and
// sweep what the dead one left once it is old enough.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.h"
#include "tests/update/apply_support.h"
#include "updater/update/apply.h"
#include "updater/update/markers.h"
#include "updater/update/swap.h"

namespace updater::update {
namespace {

using test_support::FakeDownloads;
using test_support::read_text;
using test_support::Release;
using test_support::ScopedEnv;
using test_support::set_age;
using test_support::Snapshot;
using test_support::snapshot;
using test_support::staging_dirs;
using test_support::TempDir;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kLimit = 10s;

bool present(const fs::path& path) { return fs::exists(fs::symlink_status(path)); }

// Polls `done` every few milliseconds until it holds or `kLimit` has passed.
bool eventually(const std::function<bool()>& done) {
    for (const auto end = Clock::now() + kLimit; Clock::now() < end;) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

// Handed to the child: `tell` lets the parent know it got somewhere; `arrived` tells and then
// waits to be killed there.
struct Signals {
    std::function<void()> tell;
    std::function<void()> arrived;
};

// What the child does: one update, using its signals.
using ChildBody = std::function<void(const Signals&)>;

// Runs `body` in a child process and kills it with SIGKILL once it has told (and once `ready`,
// when given, holds too). False when the child never told.
bool run_and_kill(const ChildBody& body, const std::function<bool()>& ready = {}) {
    int signal_pipe[2];
    int block_pipe[2];
    if (::pipe(signal_pipe) != 0 || ::pipe(block_pipe) != 0) return false;
    const pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) {
        ::close(signal_pipe[0]);
        Signals signals;
        signals.tell = [&] { (void)!::write(signal_pipe[1], "x", 1); };
        // Nothing ever writes to this pipe, and the child holds its write end itself, so a read
        // waits until the child is killed.
        signals.arrived = [&] {
            signals.tell();
            char c;
            (void)!::read(block_pipe[0], &c, 1);
        };
        try {
            body(signals);
        } catch (...) {
        }
        ::_exit(0);
    }
    ::close(signal_pipe[1]);
    ::close(block_pipe[0]);
    ::close(block_pipe[1]);
    struct pollfd wait_for = {signal_pipe[0], POLLIN, 0};
    char c = 0;
    const bool arrived = ::poll(&wait_for, 1, static_cast<int>(kLimit / 1ms)) == 1 &&
                         ::read(signal_pipe[0], &c, 1) == 1 && (!ready || eventually(ready));
    ::close(signal_pipe[0]);
    ::kill(pid, SIGKILL);
    int status = 0;
    eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; });
    return arrived;
}

class ApplyCrashTest : public ::testing::Test {
public:
    TempDir tmp;
    ScopedEnv state{"OSTREL_UPDATER_STATE_DIR", (tmp / "state").string()};
    ScopedEnv workers{"OSTREL_UPDATE_WORKERS", std::nullopt};
    fs::path parent = tmp / "parent";
    fs::path app = parent / "hub";
    fs::path bak = parent / "hub.bak";
    Release v1{"1.0",
               {{"Contents/Info.plist", "plist 1"},
                {"Contents/MacOS/Hub", std::string(200000, '1')},
                {"Contents/Resources/same.txt", "same"}}};
    Release v2{"2.0",
               {{"Contents/Info.plist", "plist 2"},
                {"Contents/MacOS/Hub", std::string(300000, '2')},
                {"Contents/Resources/same.txt", "same"},
                {"Contents/Resources/a.txt", "a"},
                {"Contents/Resources/b.txt", "b"},
                {"Contents/Resources/c.txt", "c"}}};

    void SetUp() override {
        fs::create_directories(parent);
        v1.install(app);
    }
};

TEST_F(ApplyCrashTest, AKilledUpdateLeavesOneWholeBundleAndTheNextOneRecovers) {
    enum class After { old_bundle, old_bundle_aside, new_bundle };
    struct Case {
        const char* name;
        // Runs the update in the child, signalling where the child is to be killed.
        std::function<void(ApplyCrashTest&, const Signals&)> child;
        // For the parent: true once the child is where it should be killed.
        std::function<bool(ApplyCrashTest&)> ready;
        After after;
    };
    const Case cases[] = {
        {"killed while files download on a pool",
         [](ApplyCrashTest& t, const Signals& signals) {
             ::setenv("OSTREL_UPDATE_WORKERS", "3", 1);
             FakeDownloads served({t.v2});
             served.before_serving = [&](const std::string& url) {
                 if (url == t.v2.url("Contents/Resources/b.txt")) signals.arrived();
             };
             apply(t.v2.manifest(), t.app, served.fetcher());
         },
         {},
         After::old_bundle},
        // The one-worker path closes its connection right before the markers are written.
        {"killed as the markers are about to be written",
         [](ApplyCrashTest& t, const Signals& signals) {
             ::setenv("OSTREL_UPDATE_WORKERS", "1", 1);
             FakeDownloads served({t.v2});
             served.on_close = signals.arrived;
             apply(t.v2.manifest(), t.app, served.fetcher());
         },
         {},
         After::old_bundle},
        // The swap's first rename comes right after the markers: staging is complete then.
        {"killed with the markers written, before the swap",
         [](ApplyCrashTest& t, const Signals& signals) {
             FakeDownloads served({t.v2});
             detail::apply_with_rename(t.v2.manifest(), t.app, served.fetcher(), {},
                                       [&](const fs::path& from, const fs::path& to) {
                                           if (from == t.app) signals.arrived();
                                           fs::rename(from, to);
                                       });
         },
         [](ApplyCrashTest& t) {
             const std::vector<fs::path> dirs = staging_dirs(t.parent);
             return dirs.size() == 1 && present(dirs[0] / RUNTIME_MARKER) &&
                    read_text(dirs[0] / BUNDLE_MARKER) == "2.0";
         },
         After::old_bundle},
        {"killed between the swap's two renames",
         [](ApplyCrashTest& t, const Signals& signals) {
             FakeDownloads served({t.v2});
             detail::apply_with_rename(t.v2.manifest(), t.app, served.fetcher(), {},
                                       [&](const fs::path& from, const fs::path& to) {
                                           fs::rename(from, to);
                                           if (from == t.app) signals.arrived();
                                       });
         },
         {},
         After::old_bundle_aside},
        {"killed before the old bundle is kept",
         [](ApplyCrashTest& t, const Signals& signals) {
             FakeDownloads served({t.v2});
             detail::apply_with_rename(t.v2.manifest(), t.app, served.fetcher(), {},
                                       [&](const fs::path& from, const fs::path& to) {
                                           if (from == t.bak) signals.arrived();
                                           fs::rename(from, to);
                                       });
         },
         {},
         After::new_bundle},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(parent);
        fs::create_directories(parent);
        v1.install(app);
        const std::function<bool()> ready =
            c.ready ? std::function<bool()>([&] { return c.ready(*this); })
                    : std::function<bool()>();
        ASSERT_TRUE(run_and_kill([&](const Signals& signals) { c.child(*this, signals); }, ready));

        switch (c.after) {
            case After::old_bundle:
                EXPECT_EQ(snapshot(app), v1.tree());
                EXPECT_FALSE(present(bak));
                EXPECT_EQ(staging_dirs(parent).size(), 1u);
                break;
            case After::old_bundle_aside:
                EXPECT_FALSE(present(app));
                EXPECT_EQ(snapshot(bak), v1.tree());
                break;
            case After::new_bundle:
                EXPECT_EQ(snapshot(app), v2.tree());
                EXPECT_EQ(snapshot(bak), v1.tree());
                break;
        }

        // What the dead update left is six hours old and a bit when the next update runs (after
        // the last row there is nothing left for it to do).
        for (const fs::path& left : staging_dirs(parent)) set_age(left, 6h + 1min);
        FakeDownloads served({v2});
        const UpdateReport later = apply(v2.manifest(), app, served.fetcher());
        EXPECT_EQ(later.version(), "2.0");
        EXPECT_EQ(snapshot(app), v2.tree());
        EXPECT_TRUE(staging_dirs(parent).empty()) << "swept or swapped into place";
        if (c.after != After::new_bundle) {
            EXPECT_FALSE(present(bak));
        }
    }
}

}  // namespace
}  // namespace updater::update
