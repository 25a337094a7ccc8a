// A stand-in hub for the bootstrapper's tests. It writes what it was started with (ids,
// folder, arguments, what its standard descriptors are, other open descriptors, blocked and
// ignored signals, one inherited variable) to the file that OSTREL_PROBE_REPORT names, then, when
// OSTREL_PROBE_RELEASE names a file, stays alive until that file appears (at most 30 s) and writes
// "<report>.alive".
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

namespace {

bool write_whole(const std::string& path, const std::string& text) {
    const std::string temp = path + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    return std::fclose(f) == 0 && ok && std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* report = std::getenv("OSTREL_PROBE_REPORT");
    if (report == nullptr) return 2;
    std::string out;
    out += "pid " + std::to_string(::getpid()) + "\n";
    out += "sid " + std::to_string(::getsid(0)) + "\n";
    out += "pgid " + std::to_string(::getpgrp()) + "\n";
    char cwd[4096];
    out += std::string("cwd ") + (::getcwd(cwd, sizeof cwd) ? cwd : "?") + "\n";
    for (int i = 0; i < argc; ++i) out += std::string("arg ") + argv[i] + "\n";
    for (int fd = 0; fd < 3; ++fd) {
        struct stat st {};
        const char* kind = ::fstat(fd, &st) != 0  ? "closed"
                           : S_ISSOCK(st.st_mode) ? "socket"
                           : S_ISFIFO(st.st_mode) ? "pipe"
                           : S_ISCHR(st.st_mode)  ? "device"
                           : S_ISREG(st.st_mode)  ? "file"
                                                  : "other";
        out += "std" + std::to_string(fd) + " " + kind + "\n";
    }
    for (int fd = 3; fd < 1024; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1) out += "fd " + std::to_string(fd) + "\n";
    }
    const std::pair<int, const char*> signals[] = {
        {SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}, {SIGCHLD, "SIGCHLD"}};
    sigset_t blocked;
    ::sigprocmask(SIG_BLOCK, nullptr, &blocked);
    for (const auto& [signal, name] : signals) {
        if (sigismember(&blocked, signal)) out += std::string("blocked ") + name + "\n";
        struct sigaction action {};
        if (::sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_IGN) {
            out += std::string("ignored ") + name + "\n";
        }
    }
    if (const char* mark = std::getenv("OSTREL_PROBE_MARK"))
        out += std::string("mark ") + mark + "\n";
    if (!write_whole(report, out)) return 3;

    const char* release = std::getenv("OSTREL_PROBE_RELEASE");
    if (release == nullptr) return 0;
    for (int i = 0; i < 300; ++i) {
        if (::access(release, F_OK) == 0)
            return write_whole(std::string(report) + ".alive", "") ? 0 : 3;
        ::usleep(100 * 1000);
    }
    return 4;
}
