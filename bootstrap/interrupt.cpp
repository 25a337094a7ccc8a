#include "bootstrap/interrupt.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <system_error>
#include <thread>

#include "bootstrap/lock.h"

namespace ostrel::bootstrap {

void stop_on_interrupt() {
    sigset_t set;
    sigemptyset(&set);
    bool any = false;
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        // A start that inherited a signal ignored (a background job of a script, a program
        // started with nohup) was asked not to be stopped by it; it keeps that, as any
        // program does.
        struct sigaction inherited {};
        if (::sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) {
            continue;
        }
        sigaddset(&set, signal);
        any = true;
    }
    if (!any) return;
    if (const int err = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
        throw std::system_error(err, std::system_category(), "pthread_sigmask");
    }
    // A thread, not a handler: it may take a mutex and delete a file. Whatever the other
    // threads are doing (downloading, writing staging), the process ends here; a staging
    // directory left behind is swept by a later update.
    std::thread([set] {
        int signal = 0;
        // sigwait fails only for a set it does not accept, which this one is not.
        if (::sigwait(&set, &signal) != 0) return;
        release_held_lock();
        const std::string line = std::string(INTERRUPTED) + "\n";
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        ::_exit(1);
    }).detach();
}

}  // namespace ostrel::bootstrap
