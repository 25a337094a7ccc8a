#include "updater/update/tool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "updater/common/text.h"
#include "updater/common/unique_fd.h"
#include "updater/errors/errors.h"

#if defined(__APPLE__)
#include <crt_externs.h>
#endif

#include <algorithm>
#include <cerrno>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>

#if !defined(__APPLE__)
extern char** environ;
#endif

namespace updater::update::detail {
namespace {

using Clock = std::chrono::steady_clock;
using common::UniqueFd;
using errors::UpdateError;
using errors::detail::throw_with_cause;

[[noreturn]] void throw_os_error(int err, const std::string& what) {
    throw std::system_error(err, std::system_category(), what);
}

// A failure to start the program, told apart from failures while it runs because only a start
// can find the program missing.
class StartError : public std::system_error {
public:
    using std::system_error::system_error;
};

// One output stream of the tool, followed as it arrives: it must be UTF-8 throughout, and of
// its text only the last line that is not blank matters, cut to REASON_CHARS. So this keeps
// that line's first code points and a few bytes of a sequence split between two reads, never
// the output itself.
class ToolOutput {
public:
    void feed(std::string_view bytes) {
        if (bytes.empty()) return;
        received_ = true;
        if (bad_) return;
        pending_.append(bytes);
        const std::size_t whole = complete_prefix(pending_);
        decode(std::string_view(pending_).substr(0, whole));
        pending_.erase(0, whole);
    }

    void finish() {
        if (!bad_ && !pending_.empty()) decode(pending_);  // a sequence cut off by the end
        pending_.clear();
        end_line();
    }

    bool empty() const { return !received_; }
    const std::exception_ptr& decode_error() const { return bad_; }
    std::optional<std::string> last_line() const {
        if (!last_) return std::nullopt;
        return text::encode_utf8(*last_);
    }

private:
    // How much of `bytes` ends on a whole sequence; a split one starts at most three bytes back.
    static std::size_t complete_prefix(std::string_view bytes) {
        for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
            const auto b = static_cast<unsigned char>(bytes[bytes.size() - back]);
            if ((b & 0xC0) == 0x80) continue;
            const std::size_t length = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : b >= 0xC0 ? 2 : 1;
            return length > back ? bytes.size() - back : bytes.size();
        }
        return bytes.size();
    }

    void decode(std::string_view bytes) {
        try {
            for (const char32_t c : text::decode_utf8(bytes)) take(c);
        } catch (const text::DecodeError&) {
            bad_ = std::current_exception();
        }
    }

    // The reason is the last line of the whole output with white space trimmed from both ends:
    // leading blanks count only after some earlier line had text, and trailing ones are dropped
    // unless text follows them beyond the cut.
    void take(char32_t c) {
        if (text::is_line_break(c)) return end_line();
        const bool blank = text::is_space(c);
        if (blank && !has_text_ && !text_before_) return;
        if (!blank) has_text_ = true;
        if (line_.size() < REASON_CHARS) {
            line_.push_back(c);
        } else if (!blank) {
            text_past_cut_ = true;
        }
    }

    void end_line() {
        if (has_text_) {
            std::u32string_view kept = line_;
            while (!text_past_cut_ && !kept.empty() && text::is_space(kept.back()))
                kept.remove_suffix(1);
            last_ = std::u32string(kept);
            text_before_ = true;
        }
        line_.clear();
        has_text_ = text_past_cut_ = false;
    }

    bool received_ = false;
    std::exception_ptr bad_;
    std::string pending_;
    std::u32string line_;
    bool has_text_ = false;
    bool text_past_cut_ = false;
    bool text_before_ = false;
    std::optional<std::u32string> last_;
};

struct Pipe {
    UniqueFd read;
    UniqueFd write;
};

// Close-on-exec from the start where the system can, so that a child started by another
// thread meanwhile cannot hold our write end open and keep us from seeing the end.
Pipe make_pipe() {
    int fds[2];
#if defined(__linux__)
    if (::pipe2(fds, O_CLOEXEC) != 0) throw_os_error(errno, "pipe2");
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
#else
    if (::pipe(fds) != 0) throw_os_error(errno, "pipe");
    Pipe pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
    for (const int fd : fds) {
        if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) throw_os_error(errno, "fcntl");
    }
    return pipe;
#endif
}

char** environment() {
#if defined(__APPLE__)
    // `environ` is not reachable from a shared library there.
    return *_NSGetEnviron();
#else
    return environ;
#endif
}

void check_start(int rc, const char* what) {
    if (rc != 0) throw StartError(rc, std::system_category(), what);
}

class FileActions {
public:
    FileActions() { check_start(::posix_spawn_file_actions_init(&actions_), "file actions"); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

class SpawnAttributes {
public:
    SpawnAttributes() { check_start(::posix_spawnattr_init(&attr_), "spawn attributes"); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
    posix_spawnattr_t* get() { return &attr_; }

private:
    posix_spawnattr_t attr_;
};

// The child keeps standard input, gets the two pipes as standard output and error, and nothing
// else: the closing happens in the child, after the duplications, whatever this process holds
// open and however it was opened.
pid_t spawn(const std::vector<std::string>& cmd, int out_fd, int err_fd) {
    std::vector<char*> argv;
    argv.reserve(cmd.size() + 1);
    for (const std::string& arg : cmd) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    FileActions actions;
    SpawnAttributes attr;
    // The program that runs us may block its stop signals on every thread (the bootstrapper
    // waits for them on one of its own); a tool must not inherit that, or a logout could not
    // end it. Signals this process ignores stay ignored, as a started program expects.
    short flags = POSIX_SPAWN_SETSIGMASK;
    sigset_t none;
    sigemptyset(&none);
    check_start(::posix_spawnattr_setsigmask(attr.get(), &none), "signal mask");
    check_start(::posix_spawn_file_actions_adddup2(actions.get(), out_fd, STDOUT_FILENO), "dup2");
    check_start(::posix_spawn_file_actions_adddup2(actions.get(), err_fd, STDERR_FILENO), "dup2");
#if defined(__APPLE__)
    // Every descriptor that no file action names is closed; standard input must be named.
    check_start(::posix_spawn_file_actions_addinherit_np(actions.get(), STDIN_FILENO), "inherit");
    flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#elif defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // close_range in the child, falling back to closing each entry of /proc/self/fd.
    check_start(::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1),
                "closefrom");
#else
#error "no way known here to start a child with only descriptors 0 to 2 open"
#endif
    check_start(::posix_spawnattr_setflags(attr.get(), flags), "flags");
    // posix_spawn, not posix_spawnp: the path is used as given, and a program that cannot be
    // executed is an error, never handed to a shell.
    pid_t pid = -1;
    check_start(::posix_spawn(&pid, argv[0], actions.get(), attr.get(), argv.data(), environment()),
                "posix_spawn");
    return pid;
}

// A started child that is always waited for: one still running when this goes out of scope is
// killed first, so no error path leaves a tool running or a zombie behind.
class Child {
public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { kill_and_reap(); }

    // The wait status when the child has ended, reaping it; nullopt while it runs.
    std::optional<int> ended() {
        for (;;) {
            int status = 0;
            const pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                pid_ = -1;
                return status;
            }
            if (r == 0) return std::nullopt;
            if (errno == EINTR) continue;
            const int err = errno;
            if (err == ECHILD) pid_ = -1;  // reaped elsewhere: nothing of ours to kill
            throw_os_error(err, "waitpid");
        }
    }

    // The wait status once the child ended, or nullopt when the deadline came first. Reached
    // once both pipes are closed, which a child may do long before it exits.
    std::optional<int> wait_until(Clock::time_point deadline) {
        auto pause = std::chrono::milliseconds(1);
        for (;;) {
            if (const std::optional<int> status = ended()) return status;
            const auto now = Clock::now();
            if (now >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
            pause = std::min(pause * 2, std::chrono::milliseconds(50));
        }
    }

    void kill_and_reap() noexcept {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
    }

private:
    pid_t pid_;
};

// How long the pipes are watched in one go before asking whether the tool has ended.
constexpr std::chrono::milliseconds kExitCheck{50};
// How many reads of each pipe take what an ended tool left in it: more than a pipe holds.
constexpr int kReadsAfterExit = 64;

// Reads both pipes, whichever has data first, so a tool blocked on a full standard error never
// waits for us to finish reading its standard output, until each reaches its end or the tool
// has ended, and returns the tool's wait status; nullopt when the deadline came first. The
// tool's own end decides: a process it started may hold the pipes open long after it exited,
// and what the tool wrote before it ended is in the pipes by then.
std::optional<int> drain(const UniqueFd& out_fd, const UniqueFd& err_fd, Child& child,
                         Clock::time_point deadline, ToolOutput& out, ToolOutput& err) {
    pollfd fds[2] = {{out_fd.get(), POLLIN, 0}, {err_fd.get(), POLLIN, 0}};
    ToolOutput* sinks[2] = {&out, &err};
    std::string buffer(64 * 1024, '\0');
    int open = 2;
    // True when a read was made; reads only the pipes that poll found ready within `wait`.
    const auto read_ready = [&](int wait) {
        const int ready = ::poll(fds, 2, wait);
        if (ready < 0) {
            if (errno == EINTR) return true;
            throw_os_error(errno, "poll");
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
            if (n > 0) {
                sinks[i]->feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
            } else if (n == 0) {
                sinks[i]->finish();
                fds[i].fd = -1;
                --open;
            } else if (errno != EINTR && errno != EAGAIN) {
                throw_os_error(errno, "read");
            }
        }
        return ready > 0;
    };
    while (open > 0) {
        const auto now = Clock::now();
        if (now >= deadline) return std::nullopt;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        read_ready(static_cast<int>(std::min(left, kExitCheck).count()));
        if (open == 0) break;
        if (const std::optional<int> status = child.ended()) {
            for (int round = 0; round < kReadsAfterExit && open > 0 && read_ready(0); ++round) {
            }
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd >= 0) sinks[i]->finish();
            }
            return status;
        }
    }
    return child.wait_until(deadline);
}

int exit_code(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return status;
}

}  // namespace

void run_tool(const std::vector<std::string>& cmd, std::string_view failure,
              std::chrono::milliseconds timeout) {
    if (cmd.empty()) throw std::invalid_argument("run_tool needs a program to run");
    const std::string message(failure);
    const std::string name = std::filesystem::path(cmd.front()).filename().string();
    const auto deadline = Clock::now() + timeout;

    ToolOutput out, err;
    int status = 0;
    try {
        Pipe out_pipe = make_pipe();
        Pipe err_pipe = make_pipe();
        Child child(spawn(cmd, out_pipe.write.get(), err_pipe.write.get()));
        // Only the child may hold the write ends, or the reads would never reach the end.
        out_pipe.write.reset();
        err_pipe.write.reset();
        const std::optional<int> ended =
            drain(out_pipe.read, err_pipe.read, child, deadline, out, err);
        if (!ended) {
            child.kill_and_reap();
            throw std::system_error(std::make_error_code(std::errc::timed_out),
                                    name + " ran longer than " + std::to_string(timeout.count()) +
                                        " ms and was killed");
        }
        status = *ended;
    } catch (const StartError& e) {
        if (e.code() == std::errc::no_such_file_or_directory) {
            throw_with_cause(message + " — " + name + " is missing");
        }
        throw_with_cause(message);
    } catch (const std::system_error&) {
        throw_with_cause(message);
    }

    for (const ToolOutput* stream : {&err, &out}) {
        if (const std::exception_ptr& bad = stream->decode_error()) {
            try {
                std::rethrow_exception(bad);
            } catch (...) {
                throw_with_cause(message);
            }
        }
    }

    const int code = exit_code(status);
    if (code == 0) return;
    const ToolOutput& said = err.empty() ? out : err;
    const std::string reason = said.last_line().value_or("exit " + std::to_string(code));
    throw UpdateError(message + " (" + reason + ")");
}

}  // namespace updater::update::detail
