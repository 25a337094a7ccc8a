// The program's entry: ostrel-vandrel reads no option, no configuration file and no variable of
// its own. The test build links this same file; only its options for ensure_hub differ.
#include <signal.h>
#include <unistd.h>

#include <exception>
#include <string>

#include "bootstrap/interrupt.h"
#include "bootstrap/program.h"

int main() {
    // Some shells and launchers start programs with SIGCHLD ignored, and then no wait for a
    // child succeeds: the tools of an update wait for theirs. Before anything else, so that
    // no child is started under the inherited setting.
    struct sigaction child_default {};
    child_default.sa_handler = SIG_DFL;
    sigemptyset(&child_default.sa_mask);
    ::sigaction(SIGCHLD, &child_default, nullptr);
    try {
        ostrel::bootstrap::stop_on_interrupt();
    } catch (const std::exception& error) {
        const std::string line = ostrel::bootstrap::detail::report_line(error.what());
        [[maybe_unused]] const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
        return 1;
    }
    return ostrel::bootstrap::main();
}
