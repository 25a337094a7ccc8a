// Runs a call that a fault could keep from ever returning (an open that waits for a named
// pipe's writer, a read of a device that never ends) in a forked child with a time limit, so
// that such a regression fails its test instead of hanging the run. On Linux the child's
// address space is capped too, so that a read without end fails there rather than taking the
// machine's memory; other systems do not enforce that limit, and the time limit ends the
// child alone. The body's result comes back as text; expectations are checked in the parent.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>

namespace updater::test_support {

struct ChildResult {
    // The child returned from the body and exited within the limit.
    bool finished = false;
    // What the body returned, or "threw: " and the error's text.
    std::string output;
};

namespace detail {

inline void cap_address_space() {
#if defined(__linux__)
    std::ifstream statm("/proc/self/statm");
    unsigned long pages = 0;
    if (!(statm >> pages)) return;
    const rlim_t in_use = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
    const rlimit limit{in_use + (rlim_t{1} << 30), RLIM_INFINITY};
    ::setrlimit(RLIMIT_AS, &limit);
#endif
}

}  // namespace detail

// For a child's body, a disk that fills at `bytes`: files may grow that far, and a write past
// it fails with EFBIG instead of ending the process with SIGXFSZ. False when the limit could
// not be set.
inline bool limit_file_size(rlim_t bytes) {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
    limit.rlim_cur = bytes;
    return ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

inline ChildResult run_bounded(const std::function<std::string()>& body,
                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::system_error(errno, std::system_category(), "pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::system_error(errno, std::system_category(), "fork");
    if (pid == 0) {
        ::close(fds[0]);
        detail::cap_address_space();
        std::string out;
        try {
            out = body();
        } catch (const std::exception& e) {
            out = std::string("threw: ") + e.what();
        } catch (...) {
            out = "threw";
        }
        for (std::size_t done = 0; done < out.size();) {
            const ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
            if (n <= 0) ::_exit(2);
            done += static_cast<std::size_t>(n);
        }
        ::_exit(0);
    }
    ::close(fds[1]);

    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    char buffer[4096];
    for (int round = 0; round < 100000 && !ended; ++round) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd ready{fds[0], POLLIN, 0};
        const int r = ::poll(&ready, 1, static_cast<int>(left.count()));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ended = true;
        } else {
            result.output.append(buffer, static_cast<std::size_t>(n));
        }
    }
    ::close(fds[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) status = -1;
    result.finished = ended && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return result;
}

}  // namespace updater::test_support
