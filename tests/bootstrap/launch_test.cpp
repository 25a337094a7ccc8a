#include "bootstrap/launch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "bootstrap/locations.h"
#include "tests/bootstrap/probe.h"
#include "tests/support/bounded_child.h"
#include "tests/support/temp_tree.h"

namespace ostrel::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::all;
using test::one;
using test::read_report;
using updater::test_support::ChildResult;
using updater::test_support::run_bounded;
using updater::test_support::ScopedEnv;
using updater::test_support::TempDir;
using updater::test_support::write_text;

const fs::path kRunner = "/opt/runner";

TEST(HubCommandTest, OnlyAPythonSuffixGoesThroughTheScriptRunner) {
    struct Case {
        const char* entry;
        bool through_runner;
    };
    const Case cases[] = {
        {"/data/hub/OstrelHub.app/Contents/MacOS/OstrelHub", false},
        {"/data/hub/run.py", true},
        {"/data/hub/RUN.PY", true},
        {"/data/hub/tool.pY", true},
        {"/data/hub/..py", true},
        {"/data/hub/.py", false},      // the dot is the component's first character
        {"/data/hub/run.py.", false},  // the dot is its last
        {"/data/hub/run.pyc", false},
        {"/data/hub.py/run", false},  // a suffix of a folder is not the entry's
        {"/data/hub/run", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        int runner_asked = 0;
        const Command command = detail::hub_command(c.entry, [&] {
            ++runner_asked;
            return kRunner;
        });
        if (c.through_runner) {
            EXPECT_EQ(command, (Command{kRunner.string(), c.entry}));
        } else {
            EXPECT_EQ(command, Command{c.entry});
            EXPECT_EQ(runner_asked, 0) << "a shipped bundle needs no runner";
        }
    }
}

TEST(HubCommandTest, TheRunnerLivesBesideThisProgramsExecutable) {
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self);
    if (n <= 0) GTEST_SKIP() << "no /proc here";
    EXPECT_EQ(
        detail::script_runner(),
        fs::path(std::string(self, static_cast<std::size_t>(n))).parent_path() / SCRIPT_RUNNER);
}

TEST(LaunchTest, AGivenStarterGetsTheCommandAndTheEntrysFolderOnce) {
    std::vector<std::pair<Command, std::string>> calls;
    const fs::path entry = "/data/hub/OstrelHub.app/Contents/MacOS/OstrelHub";
    EXPECT_EQ(launch(entry, [&](const Command& command,
                                const std::string& cwd) { calls.emplace_back(command, cwd); }),
              0);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].first, Command{entry.string()});
    EXPECT_EQ(calls[0].second, "/data/hub/OstrelHub.app/Contents/MacOS");

    EXPECT_THROW(launch(entry,
                        [](const Command&, const std::string&) {
                            throw std::system_error(EACCES, std::system_category(), "start");
                        }),
                 std::system_error);
}

// The test process has no other children, so any child it still has after a start is one
// that the starter left behind.
bool has_children() { return ::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD; }

class SpawnTest : public ::testing::Test {
protected:
    // A hub still waiting for its release file must not outlive the test: once the scratch
    // folder is gone, it would wait for its whole 30 s.
    ~SpawnTest() override {
        if (!fs::exists(report)) return;
        write_text(release, "");
        EXPECT_TRUE(test::wait_for_file(fs::path(report.string() + ".alive"), 5s))
            << "the hub did not stop";
    }

    // `body`, which starts the hub, in a child with a time limit: a starter that waits on the
    // hub (its report pipe kept open by the hub) fails here in seconds. The child's address
    // space is not capped: the hub would inherit that.
    static ChildResult bounded(const std::function<std::string()>& body) {
        return run_bounded(
            [&] {
                const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
                ::setrlimit(RLIMIT_AS, &unlimited);
                return body();
            },
            5s);
    }

    TempDir scratch;
    fs::path report = scratch / "report";
    fs::path release = scratch / "release";
    ScopedEnv report_env{"OSTREL_PROBE_REPORT", report.string()};
    ScopedEnv release_env{"OSTREL_PROBE_RELEASE", release.string()};
    ScopedEnv mark_env{"OSTREL_PROBE_MARK", "inherited"};
};

TEST_F(SpawnTest, TheHubLeadsItsOwnSessionWithNothingInheritedButItsEnvironment) {
    const fs::path folder = scratch / "MacOS";
    fs::create_directories(folder);
    // What the program holds when it starts the hub: an open descriptor that is not
    // close-on-exec, and the interrupt blocked for its waiting thread.
    const int stray = ::open(scratch.path().c_str(), O_RDONLY);
    ASSERT_GE(stray, 3);
    sigset_t interrupt, before;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &interrupt, &before);

    const ChildResult started = bounded([&] {
        spawn({OSTREL_HUB_PROBE}, folder.string());
        return has_children() ? "the starter left a child behind" : "";
    });

    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    ::close(stray);
    ASSERT_TRUE(started.finished) << "spawn did not return within 5 s of starting the hub";
    EXPECT_EQ(started.output, "") << "the starter waits for nothing but its intermediate child";
    const auto seen = read_report(report);
    ASSERT_TRUE(seen);
    EXPECT_EQ(one(*seen, "sid"), one(*seen, "pid")) << "not the leader of a new session";
    EXPECT_EQ(one(*seen, "pgid"), one(*seen, "pid"));
    EXPECT_NE(one(*seen, "sid"), std::to_string(::getsid(0)));
    EXPECT_TRUE(fs::equivalent(one(*seen, "cwd"), folder)) << one(*seen, "cwd");
    EXPECT_EQ(all(*seen, "arg"), std::vector<std::string>{OSTREL_HUB_PROBE});
    EXPECT_EQ(all(*seen, "fd"), std::vector<std::string>{}) << "a descriptor leaked into the hub";
    EXPECT_EQ(seen->count("blocked"), 0u) << "the hub inherited a blocked interrupt";
    EXPECT_EQ(one(*seen, "mark"), "inherited");

    write_text(release, "");
    EXPECT_TRUE(test::wait_for_file(fs::path(report.string() + ".alive")));
}

TEST_F(SpawnTest, AStartFailureIsTheSystemsErrorBeforeTheStarterReturns) {
    const fs::path not_executable = scratch / "OstrelHub";
    write_text(not_executable, "#!/bin/sh\n");
    ::chmod(not_executable.c_str(), 0644);
    struct Case {
        const char* name;
        Command command;
        fs::path cwd;
        int error;
    };
    const Case cases[] = {
        {"a missing program", {(scratch / "missing").string()}, scratch.path(), ENOENT},
        {"a program without its execute bit", {not_executable.string()}, scratch.path(), EACCES},
        {"a missing working folder", {OSTREL_HUB_PROBE}, scratch / "gone", ENOENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ChildResult child = bounded([&] {
            std::string out;
            try {
                spawn(c.command, c.cwd.string());
                out = "started";
            } catch (const std::system_error& error) {
                out = std::to_string(error.code().value());
            }
            return has_children() ? out + ", a child left behind" : out;
        });
        ASSERT_TRUE(child.finished) << "spawn did not return within 5 s";
        EXPECT_EQ(child.output, std::to_string(c.error)) << std::strerror(c.error);
        EXPECT_FALSE(fs::exists(report)) << "something ran";
    }
}

// The caller's working folder is the scratch folder for the test's length.
class RelativeEntryTest : public SpawnTest {
protected:
    void SetUp() override {
        ASSERT_NE(::getcwd(before_, sizeof before_), nullptr);
        ASSERT_EQ(::chdir(scratch.path().c_str()), 0);
    }
    void TearDown() override { ASSERT_EQ(::chdir(before_), 0); }

private:
    char before_[4096] = {};
};

// A state root or a home folder given as a relative path makes the entry relative; the hub
// starts in another folder, from which that path no longer leads to it.
TEST_F(RelativeEntryTest, ARelativeEntryIsStartedFromTheCallersFolder) {
    const fs::path bundle = fs::path("hub") / std::string(HUB_ENTRY);
    fs::create_directories(bundle.parent_path());
    fs::copy_file(OSTREL_HUB_PROBE, bundle);
    write_text("hub/run.py", "print('dev')");

    for (const fs::path& entry : {bundle, fs::path("hub/run.py")}) {
        SCOPED_TRACE(entry);
        std::vector<std::pair<Command, std::string>> calls;
        launch(entry, [&](const Command& command, const std::string& cwd) {
            calls.emplace_back(command, cwd);
        });
        ASSERT_EQ(calls.size(), 1u);
        const auto& [command, cwd] = calls[0];
        EXPECT_TRUE(fs::equivalent(cwd, entry.parent_path()));
        // What the started process is given must still name the entry from its own folder.
        EXPECT_TRUE(fs::exists(fs::path(cwd) / command.back())) << command.back();
    }

    const ChildResult started = bounded([&] { return std::to_string(launch(bundle)); });
    ASSERT_TRUE(started.finished) << "launch did not return within 5 s of starting the hub";
    EXPECT_EQ(started.output, "0");
    const auto seen = read_report(report);
    ASSERT_TRUE(seen) << "the hub did not start";
    EXPECT_TRUE(fs::equivalent(one(*seen, "cwd"), bundle.parent_path()));
    EXPECT_TRUE(fs::equivalent(one(*seen, "arg"), bundle));
    write_text(release, "");
    EXPECT_TRUE(test::wait_for_file(fs::path(report.string() + ".alive")));
}

}  // namespace
}  // namespace ostrel::bootstrap
