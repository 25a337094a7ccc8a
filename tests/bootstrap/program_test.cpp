// The program as a customer runs it: the test build of ostrel-vandrel (the same sources, with
// the manifest's address and the release key taken from its environment) started as a process
// against the loopback server, with a throwaway home folder.
#include "bootstrap/program.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bootstrap/ensure.h"
#include "bootstrap/interrupt.h"
#include "bootstrap/launch.h"
#include "tests/bootstrap/probe.h"
#include "tests/bootstrap/release.h"
#include "tests/support/ed25519_key.h"
#include "tests/support/temp_tree.h"
#include "tests/support/tls_test_server.h"
#include "updater/errors/errors.h"

extern char** environ;

namespace ostrel::bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ostrel_test::Reply;
using ostrel_test::Request;
using ostrel_test::TestCa;
using ostrel_test::TlsTestServer;
using test::all;
using test::ca;
using test::kBadSignature;
using test::kUnreachable;
using test::kV1;
using test::one;
using test::read_report;
using test::Release;
using test::release_key;
using test::Routes;
using test::wait_for_file;
using updater::test_support::read_text;
using updater::test_support::snapshot;
using updater::test_support::TempDir;
using updater::test_support::TestKey;
using updater::test_support::write_text;

struct Exit {
    int status = -1;  // the exit status, or -1 when it did not exit by itself in time
    std::string err;
};

// One installed copy of the program: the test build with the stand-in hub as its script
// runner beside it, a home folder of its own and the test CA as its trust store.
class Machine {
public:
    Machine() {
        fs::create_directories(app_);
        fs::copy_file(OSTREL_VANDREL_TEST_EXE, program());
        fs::copy_file(OSTREL_HUB_PROBE, app_ / std::string(SCRIPT_RUNNER));
        ca().write_pem(scratch_ / "ca.pem");
    }
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;
    // A hub that was told to stay must not outlive the test: once the scratch folder is gone,
    // it would wait for its release file for its whole 30 s.
    ~Machine() {
        if (!hub_stays || !fs::exists(report())) return;
        write_text(release(), "");
        EXPECT_TRUE(wait_for_file(report().string() + ".alive", 5s)) << "the hub did not stop";
    }

    fs::path program() const { return app_ / "ostrel-vandrel"; }
    fs::path runner() const { return app_ / std::string(SCRIPT_RUNNER); }
    fs::path data() const { return scratch_ / "home/Library/Application Support/OstrelVandrel"; }
    fs::path hub() const { return data() / "hub"; }
    fs::path report() const { return scratch_ / "report"; }
    fs::path release() const { return scratch_ / "release"; }

    // Starts the program with its output in files; the test's own descriptors that are not
    // close-on-exec are inherited, as a shell's would be.
    pid_t start(const std::string& manifest_url, const std::string& tag = "0") {
        std::map<std::string, std::string> env;
        for (char** e = environ; *e != nullptr; ++e) {
            const std::string item = *e;
            env[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
        }
        env["HOME"] = (scratch_ / "home").string();
        env["SSL_CERT_FILE"] = (scratch_ / "ca.pem").string();
        env["OSTREL_TEST_MANIFEST_URL"] = manifest_url;
        env["OSTREL_TEST_PUBLIC_KEY_HEX"] = release_key().public_hex;
        env["OSTREL_PROBE_REPORT"] = report().string();
        if (hub_stays) {
            env["OSTREL_PROBE_RELEASE"] = release().string();
        } else {
            env.erase("OSTREL_PROBE_RELEASE");
        }
        env.erase("OSTREL_UPDATER_STATE_DIR");
        for (const auto& [key, value] : extra_env) env[key] += value;
        std::vector<std::string> items;
        for (const auto& [key, value] : env) items.push_back(key + "=" + value);
        std::vector<char*> envp;
        for (std::string& item : items) envp.push_back(item.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        const std::string out = (scratch_ / ("stdout." + tag)).string();
        const std::string err = (scratch_ / ("stderr." + tag)).string();
        write_text(err, "");
        const std::pair<const char*, int> opens[] = {{"/dev/null", O_RDONLY},
                                                     {out.c_str(), O_WRONLY | O_CREAT | O_TRUNC},
                                                     {err.c_str(), O_WRONLY}};
        for (int fd = 0; fd < 3; ++fd) {
            if (closed_std.contains(fd)) {
                posix_spawn_file_actions_addclose(&actions, fd);
            } else {
                posix_spawn_file_actions_addopen(&actions, fd, opens[fd].first, opens[fd].second,
                                                 0644);
            }
        }
        const std::string path = program().string();
        char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
        // Ignored signals are inherited; the test's own are put back at once, before the
        // program can end (an ignored SIGCHLD would let it be reaped unseen).
        std::map<int, struct sigaction> previous;
        for (const int signal : ignored) {
            struct sigaction ignore {};
            ignore.sa_handler = SIG_IGN;
            ::sigaction(signal, &ignore, &previous[signal]);
        }
        pid_t pid = -1;
        const int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
        for (const auto& [signal, action] : previous) ::sigaction(signal, &action, nullptr);
        posix_spawn_file_actions_destroy(&actions);
        if (rc != 0) throw std::system_error(rc, std::system_category(), "posix_spawn");
        return pid;
    }

    // Waits at most `limit` for the program to exit, then kills it.
    Exit wait(pid_t pid, const std::string& tag = "0", std::chrono::seconds limit = 20s) {
        Exit result;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        int status = 0;
        pid_t ended = 0;
        while ((ended = ::waitpid(pid, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "the program did not exit within " << limit.count() << " s";
                return result;
            }
            std::this_thread::sleep_for(5ms);
        }
        if (ended != pid) {
            ADD_FAILURE() << "the program's end was not seen: " << std::strerror(errno);
            return result;
        }
        if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
        result.err = read_text(scratch_ / ("stderr." + tag));
        return result;
    }

    Exit run(const std::string& manifest_url) { return wait(start(manifest_url)); }

    // Appended to the program's environment.
    std::map<std::string, std::string> extra_env;
    // Standard descriptors the program starts without.
    std::set<int> closed_std;
    // Signals the program inherits as ignored.
    std::set<int> ignored;
    // Whether the hub it starts stays alive until release() exists (at most 30 s), or exits
    // once it has written its report.
    bool hub_stays = false;

private:
    TempDir scratch_;
    fs::path app_ = scratch_ / "app";
};

// A manifest address where nothing answers.
std::string offline_url() {
    TlsTestServer gone(ca().issue({"localhost"}, {"127.0.0.1"}),
                       [](const Request&) { return Reply{}; });
    const std::string url = gone.url(test::kManifestPath);
    gone.stop();
    return url;
}

class ProgramTest : public ::testing::Test {
public:
    Routes routes;
    TlsTestServer server{ca().issue({"localhost"}, {"127.0.0.1"}), std::ref(routes)};
    std::unique_ptr<Machine> machine = std::make_unique<Machine>();

    // Whether the server was asked for `target`, after its first `since` requests, within a
    // bounded wait.
    bool requested(const std::string& target, std::size_t since = 0) {
        const auto asked = [&] {
            const std::vector<Request> requests = server.requests();
            for (std::size_t i = since; i < requests.size(); ++i) {
                if (requests[i].target == target) return true;
            }
            return false;
        };
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!asked() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(5ms);
        }
        return asked();
    }
    void serve(const Release& release, const TestKey& key = release_key()) {
        routes.serve(release, test::signed_manifest(release, server.url(""), key));
    }
    void install_bundle_by_hand(mode_t mode) {
        const fs::path entry = machine->hub() / std::string(HUB_ENTRY);
        fs::create_directories(entry.parent_path());
        fs::copy_file(OSTREL_HUB_PROBE, entry);
        ::chmod(entry.c_str(), mode);
    }
};

TEST_F(ProgramTest, StartsTheHubDetachedAndExitsQuietly) {
    struct Case {
        const char* name;
        bool bundle;  // a bundle installed before, offline; else a development hub installed now
        std::set<int> ignored;
    };
    const Case cases[] = {
        {"a development hub installed from the server", false, {}},
        {"an installed bundle while offline", true, {}},
        // Such a program's waits for its children fail; the hub gets the default back too.
        {"started by a launcher that ignores SIGCHLD", false, {SIGCHLD}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine = std::make_unique<Machine>();
        machine->hub_stays = true;
        machine->ignored = c.ignored;
        std::string url = server.url(test::kManifestPath);
        if (c.bundle) {
            install_bundle_by_hand(0755);
            url = offline_url();
        } else {
            serve(kV1);
        }
        // A descriptor of the caller's that is not close-on-exec must not reach the hub.
        const int stray = ::open("/dev/null", O_RDONLY);
        const Exit exit = machine->run(url);
        ::close(stray);
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.err, "");

        const auto seen = read_report(machine->report());
        ASSERT_TRUE(seen) << "the hub did not start";
        const fs::path entry = c.bundle ? machine->hub() / std::string(HUB_ENTRY)
                                        : machine->hub() / std::string(HUB_ENTRY_DEV);
        const std::vector<std::string> command =
            c.bundle ? std::vector<std::string>{entry.string()}
                     : std::vector<std::string>{machine->runner().string(), entry.string()};
        // The same files: the system may report this program's own path resolved.
        const std::vector<std::string> args = all(*seen, "arg");
        ASSERT_EQ(args.size(), command.size()) << "the hub got arguments";
        for (std::size_t i = 0; i < args.size(); ++i) {
            EXPECT_TRUE(fs::equivalent(args[i], command[i])) << args[i] << " is not " << command[i];
        }
        EXPECT_TRUE(fs::equivalent(one(*seen, "cwd"), entry.parent_path())) << one(*seen, "cwd");
        EXPECT_EQ(one(*seen, "sid"), one(*seen, "pid")) << "not in a session of its own";
        EXPECT_NE(one(*seen, "sid"), std::to_string(::getsid(0)));
        EXPECT_EQ(all(*seen, "fd"), std::vector<std::string>{}) << "a descriptor leaked";
        EXPECT_EQ(all(*seen, "blocked"), std::vector<std::string>{});
        EXPECT_EQ(all(*seen, "ignored"), std::vector<std::string>{});
        // The program has exited; the hub runs on until told to stop.
        write_text(machine->release(), "");
        EXPECT_TRUE(wait_for_file(machine->report().string() + ".alive"));
    }
}

// Started without some of its standard descriptors, the program must hand the hub neither its
// own files or connections in their place nor take from it one that it does have.
TEST_F(ProgramTest, StandardDescriptorsItStartsWithoutStayEmptyForTheHub) {
    struct Case {
        const char* name;
        std::set<int> closed;
        std::vector<std::string> hub_gets;  // what the hub finds at 0, 1 and 2
    };
    const Case cases[] = {
        {"all three closed", {0, 1, 2}, {"closed", "closed", "closed"}},
        {"input and output closed, error kept", {0, 1}, {"closed", "closed", "file"}},
        {"only error closed", {2}, {"device", "file", "closed"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine = std::make_unique<Machine>();
        machine->hub_stays = true;
        machine->closed_std = c.closed;
        serve(kV1);  // a live server: the program keeps its connection open until it exits
        const Exit exit = machine->run(server.url(test::kManifestPath));
        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.err, "");
        const auto seen = read_report(machine->report());
        ASSERT_TRUE(seen) << "the hub did not start";
        EXPECT_EQ(
            (std::vector<std::string>{one(*seen, "std0"), one(*seen, "std1"), one(*seen, "std2")}),
            c.hub_gets);
        EXPECT_EQ(all(*seen, "fd"), std::vector<std::string>{}) << "a descriptor leaked";
        EXPECT_EQ(read_text(machine->hub() / "run.py"), "print('hub 1')");
        write_text(machine->release(), "");
        EXPECT_TRUE(wait_for_file(machine->report().string() + ".alive"));
    }
}

TEST_F(ProgramTest, EachFailureIsOneLineAndStatusOne) {
    struct Case {
        const char* name;
        std::function<std::string(ProgramTest&)> arrange;  // returns the manifest address
        std::string line_start;
        std::string line_end;
    };
    const std::vector<Case> cases = {
        {"a first start offline", [](ProgramTest&) { return offline_url(); }, kUnreachable, ""},
        {"a forged manifest on a first start",
         [](ProgramTest& t) {
             const TestKey forger;
             t.serve(kV1, forger);
             return t.server.url(test::kManifestPath);
         },
         kBadSignature, ""},
        {"an installed hub without its execute bit",
         [](ProgramTest& t) {
             t.install_bundle_by_hand(0644);
             return offline_url();
         },
         "could not start ", ": Permission denied"},
        {"a development hub without the script runner beside the program",
         [](ProgramTest& t) {
             fs::remove(t.machine->runner());
             write_text(t.machine->hub() / "run.py", "print('dev')");
             return offline_url();
         },
         "could not start ", ": No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        machine = std::make_unique<Machine>();
        const std::string url = c.arrange(*this);
        const auto hub_before = snapshot(machine->hub());
        const Exit exit = machine->run(url);
        EXPECT_EQ(exit.status, 1);
        ASSERT_FALSE(exit.err.empty());
        EXPECT_EQ(exit.err.find('\n'), exit.err.size() - 1) << "not exactly one line: " << exit.err;
        EXPECT_TRUE(exit.err.starts_with(c.line_start)) << exit.err;
        EXPECT_TRUE(exit.err.ends_with(c.line_end + "\n")) << exit.err;
        EXPECT_EQ(snapshot(machine->hub()), hub_before);
        EXPECT_FALSE(fs::exists(machine->data() / ".hub-install.lock"));
        EXPECT_FALSE(fs::exists(machine->report())) << "something was started";
    }
}

// The user's interrupt, a termination request at logout and the terminal closing, by the names
// the stand-in hub reports.
const std::pair<int, std::string> kStopSignals[] = {
    {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// None of these is an update failure, and none may leave a lock that blocks the next starts for ten
// minutes.
TEST_F(ProgramTest, AStopRequestDuringADownloadReleasesTheLockAndKeepsTheNote) {
    // One file that never arrives while the test waits.
    serve(kV1);
    routes.set("/files/1.0.0/run.py", {.body = "print('hub 1')", .delay = 30s});
    for (const auto& [signal, name] : kStopSignals) {
        SCOPED_TRACE(name);
        machine = std::make_unique<Machine>();
        fs::create_directories(machine->data());
        write_text(machine->data() / ".hub-update-failed", "UpdateError: an earlier failure");

        // The signal ends the process while download workers run, by design; ThreadSanitizer
        // would report those threads as leaked on standard error.
        machine->extra_env["TSAN_OPTIONS"] = ":report_thread_leaks=0";
        const std::size_t since = server.requests().size();
        const pid_t pid = machine->start(server.url(test::kManifestPath));
        ASSERT_TRUE(requested("/files/1.0.0/run.py", since)) << "the download never started";
        ASSERT_TRUE(fs::exists(machine->data() / ".hub-install.lock"));
        ::kill(pid, signal);
        const Exit exit = machine->wait(pid, "0", 10s);

        EXPECT_EQ(exit.status, 1);
        EXPECT_EQ(exit.err, std::string(INTERRUPTED) + "\n");
        EXPECT_FALSE(fs::exists(machine->data() / ".hub-install.lock"))
            << "the lock was left behind";
        EXPECT_EQ(read_text(machine->data() / ".hub-update-failed"),
                  "UpdateError: an earlier failure");
        EXPECT_EQ(installed_entry(machine->data()), std::nullopt);
        EXPECT_FALSE(fs::exists(machine->report())) << "a stopped start started the hub";
    }
    server.stop();
}

// A start that inherits one of these signals ignored (a background job of a script, a program
// started with nohup) was asked not to be stopped by it: the signal must not stop its update.
TEST_F(ProgramTest, ASignalItInheritedAsIgnoredDoesNotStopIt) {
    serve(kV1);
    routes.set("/files/1.0.0/run.py", {.body = "print('hub 1')", .delay = 1s});
    for (const auto& [signal, name] : kStopSignals) {
        SCOPED_TRACE(name);
        machine = std::make_unique<Machine>();
        machine->ignored = {signal};
        const std::size_t since = server.requests().size();
        const pid_t pid = machine->start(server.url(test::kManifestPath));
        ASSERT_TRUE(requested("/files/1.0.0/run.py", since)) << "the download never started";
        ::kill(pid, signal);
        const Exit exit = machine->wait(pid, "0", 30s);

        EXPECT_EQ(exit.status, 0);
        EXPECT_EQ(exit.err, "");
        EXPECT_FALSE(fs::exists(machine->data() / ".hub-install.lock"));
        EXPECT_NE(installed_entry(machine->data()), std::nullopt);
        const auto seen = read_report(machine->report());
        ASSERT_TRUE(seen) << "the hub did not start";
        EXPECT_EQ(all(*seen, "ignored"), std::vector<std::string>{name});
    }
    server.stop();
}

TEST_F(ProgramTest, TwoStartsAtOnceOnAFreshMachineInstallOnce) {
    // Both starts have their manifest before either takes the lock, and the files are slow
    // enough that the second start meets the first one's lock.
    std::mutex mutex;
    std::condition_variable both;
    int manifests = 0;
    TlsTestServer racing(ca().issue({"localhost"}, {"127.0.0.1"}), [&](const Request& request) {
        if (request.target == test::kManifestPath) {
            std::unique_lock lock(mutex);
            ++manifests;
            both.notify_all();
            both.wait_for(lock, 10s, [&] { return manifests >= 2; });
        }
        Reply reply = routes(request);
        if (request.target != test::kManifestPath) reply.delay = 300ms;
        return reply;
    });
    routes.serve(kV1, test::signed_manifest(kV1, racing.url(""), release_key()));

    const pid_t first = machine->start(racing.url(test::kManifestPath), "1");
    const pid_t second = machine->start(racing.url(test::kManifestPath), "2");
    const Exit exits[] = {machine->wait(first, "1"), machine->wait(second, "2")};

    int started = 0;
    for (const Exit& exit : exits) {
        if (exit.status == 0) {
            ++started;
            EXPECT_EQ(exit.err, "");
        } else {
            EXPECT_EQ(exit.status, 1);
            EXPECT_EQ(exit.err, std::string(COULD_NOT_DOWNLOAD) + "\n");
        }
    }
    EXPECT_GE(started, 1) << "the start that installed did not start the hub";
    std::map<std::string, int> downloads;
    for (const Request& r : racing.requests()) ++downloads[r.target];
    EXPECT_EQ(downloads[test::kManifestPath], 2);
    for (const auto& [path, content] : kV1.files) {
        EXPECT_EQ(downloads["/files/1.0.0/" + path], 1) << path << " installed twice";
        EXPECT_EQ(read_text(machine->hub() / path), content);
    }
    EXPECT_FALSE(fs::exists(machine->data() / "hub.previous")) << "a second install replaced it";
    for (const auto& item : fs::directory_iterator(machine->data())) {
        EXPECT_FALSE(item.path().filename().string().starts_with(".ostrel-update-"));
    }
    EXPECT_FALSE(fs::exists(machine->data() / ".hub-install.lock"));
}

TEST(ProgramMainTest, AnErrorBecomesItsMessageOnOneLine) {
    struct Case {
        const char* name;
        std::function<fs::path()> ensure;
        std::function<int(const fs::path&)> start;
        int status;
        std::string err;
    };
    const auto found = [] { return fs::path("/hub/run.py"); };
    const auto started = [](const fs::path&) { return 0; };
    const std::vector<Case> cases = {
        {"a started hub: status 0 and silence", found, started, 0, ""},
        {"an update refusal is shown as its sentence",
         []() -> fs::path { throw updater::errors::UpdateError(kBadSignature); }, started, 1,
         std::string(kBadSignature) + "\n"},
        {"an empty message is replaced", []() -> fs::path { throw std::runtime_error(""); },
         started, 1, std::string(COULD_NOT_START) + "\n"},
        {"a failed start is the system's text", found,
         [](const fs::path&) -> int {
             throw std::system_error(EACCES, std::system_category(), "could not start /hub/x");
         },
         1, "could not start /hub/x: Permission denied\n"},
        {"a message over several lines stays one line",
         []() -> fs::path { throw std::runtime_error("first\nsecond"); }, started, 1,
         "first second\n"},
        {"bytes of a path that are not UTF-8 are written as replacement characters", found,
         [](const fs::path&) -> int {
             throw std::system_error(EACCES, std::system_category(), "could not start /h\xffub");
         },
         1, "could not start /h\xef\xbf\xbdub: Permission denied\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::testing::internal::CaptureStderr();
        const int status = detail::run(c.ensure, c.start);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.err);
        EXPECT_EQ(status, c.status);
    }
}

}  // namespace
}  // namespace ostrel::bootstrap
