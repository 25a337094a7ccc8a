// Runs a built program as a child process, as the update engine runs its tools, and hands back
// its exit status and what it printed, for the tests of the command-line tools. A program that
// has not exited within the limit is killed and reported as an error naming it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_tree.h"

extern char** environ;

namespace updater::test_support {

struct ProgramRun {
    int status = -1;  // the exit status, or the negated signal number that ended it
    std::string out;
    std::string err;
};

// The output goes to files rather than pipes, so that a tool that prints much on both streams
// cannot block against a test that reads only one of them.
inline ProgramRun run_program(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const TempDir scratch;
    const std::string out_path = (scratch / "out").string();
    const std::string err_path = (scratch / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT, 0600);
    std::vector<std::string> owned{program};
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int spawned =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) throw std::runtime_error("cannot start " + program);
    int wstatus = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (pid_t ended = 0; ended != pid;) {
        ended = ::waitpid(pid, &wstatus, WNOHANG);
        if (ended < 0 && errno != EINTR) throw std::runtime_error("cannot wait for " + program);
        if (ended == 0 && std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
            }
            throw std::runtime_error(program + " did not exit within " +
                                     std::to_string(limit.count()) + " ms");
        }
        if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ProgramRun run;
    run.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    run.out = read_text(out_path);
    run.err = read_text(err_path);
    return run;
}

// What the engine relies on when a tool fails: one line, ending in a line break.
inline bool is_one_line(const std::string& s) {
    return !s.empty() && s.back() == '\n' && s.find('\n') == s.size() - 1;
}

}  // namespace updater::test_support
