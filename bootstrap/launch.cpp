#include "bootstrap/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <stdexcept>
#include <system_error>

#include "updater/common/executable.h"

extern char** environ;

namespace ostrel::bootstrap {
namespace fs = std::filesystem;

const std::string_view SCRIPT_RUNNER = OSTREL_SCRIPT_RUNNER;

namespace detail {

std::optional<std::string> suffix(const fs::path& entry) {
    std::string_view text = entry.native();
    while (text.size() > 1 && text.back() == '/') text.remove_suffix(1);
    const std::size_t slash = text.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? text : text.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return std::nullopt;
    return std::string(name.substr(dot));
}

Command hub_command(const fs::path& entry, const std::function<fs::path()>& runner) {
    std::optional<std::string> ext = suffix(entry);
    if (ext) {
        std::transform(ext->begin(), ext->end(), ext->begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    }
    // Never this program's own executable: that would run the bootstrapper again, and again.
    if (ext == ".py") return {runner().string(), entry.string()};
    return {entry.string()};
}

fs::path script_runner() {
    return updater::common::executable_path().parent_path() / SCRIPT_RUNNER;
}

}  // namespace detail

int launch(const fs::path& given, const Spawner& spawner) {
    // The hub starts in its own folder, where a relative path would name something else.
    const fs::path entry = fs::absolute(given);
    const Command command = detail::hub_command(entry, detail::script_runner);
    const std::string cwd = entry.parent_path().string();
    if (spawner) {
        spawner(command, cwd);
    } else {
        spawn(command, cwd);
    }
    return 0;
}

namespace {

// What a child reports through the pipe when it could not start the hub.
struct Failure {
    int step;  // a Step
    int err;
};
enum Step { kFork, kSession, kDirectory, kExec };

void make_pipe(int fds[2]) {
#ifdef __APPLE__
    if (::pipe(fds) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "pipe");
#endif
}

// Only async-signal-safe calls from here on: the caller may have other threads.
[[noreturn]] void fail(int pipe_fd, Step step) {
    const Failure failure{step, errno};
    [[maybe_unused]] const ssize_t ignored = ::write(pipe_fd, &failure, sizeof failure);
    ::_exit(127);
}

void close_from_3(int keep, int limit) {
#if defined(__linux__)
    // `keep` lies below 3 when the program started without a standard descriptor; the ones
    // it did start with stay the hub's.
    const unsigned above = static_cast<unsigned>(std::max(keep + 1, 3));
    if ((keep <= 3 || ::close_range(3, static_cast<unsigned>(keep) - 1, 0) == 0) &&
        ::close_range(above, ~0U, 0) == 0) {
        return;
    }
#endif
    for (int fd = 3; fd < limit; ++fd) {
        if (fd != keep) ::close(fd);
    }
}

[[noreturn]] void start_hub(char* const argv[], const char* cwd, int report, int fd_limit) {
    if (::setsid() < 0) fail(report, kSession);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::chdir(cwd) != 0) fail(report, kDirectory);
    close_from_3(report, fd_limit);
    ::execve(argv[0], argv, environ);
    fail(report, kExec);
}

}  // namespace

void spawn(const Command& command, const std::string& cwd) {
    if (command.empty()) throw std::invalid_argument("no program to start");
    // Everything the children need is made before the fork.
    std::vector<char*> argv;
    for (const std::string& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    const long open_max = ::sysconf(_SC_OPEN_MAX);
    const int fd_limit = open_max > 0 && open_max < 65536 ? static_cast<int>(open_max) : 65536;

    int fds[2];
    make_pipe(fds);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        const pid_t hub = ::fork();
        if (hub < 0) fail(fds[1], kFork);
        if (hub > 0) ::_exit(0);
        start_hub(argv.data(), cwd.c_str(), fds[1], fd_limit);
    }
    const int fork_errno = errno;
    ::close(fds[1]);
    if (child < 0) {
        ::close(fds[0]);
        throw std::system_error(fork_errno, std::system_category(), "could not start the hub");
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // End of file once the hub's exec closed the pipe: it started.
    Failure failure{};
    ssize_t got;
    while ((got = ::read(fds[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    if (got <= 0) return;
    switch (failure.step) {
        case kDirectory:
            throw std::system_error(failure.err, std::system_category(), "could not enter " + cwd);
        case kExec:
            throw std::system_error(failure.err, std::system_category(),
                                    "could not start " + command[0]);
        default:
            throw std::system_error(failure.err, std::system_category(), "could not start the hub");
    }
}

}  // namespace ostrel::bootstrap
