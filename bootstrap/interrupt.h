// Ending the program when the user or the system asks it to stop: an interrupt from the
// terminal (SIGINT), a termination request (SIGTERM, as at logout) or the terminal closing
// (SIGHUP). None of them is an update failure: each passes every fallback, releases the
// install lock when this start holds it, leaves the failure note as it was, writes one line
// and ends the process with status 1.
#pragma once

#include <string_view>

namespace ostrel::bootstrap {

inline constexpr std::string_view INTERRUPTED = "Ostrel Vandrel was interrupted.";

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread and in every thread started after
// it, and starts the one thread that waits for them. Call first thing in the program's entry,
// while it is the only thread: a thread started earlier could take a signal itself. A signal
// inherited as ignored stays ignored; when all three are, nothing is started.
void stop_on_interrupt();

}  // namespace ostrel::bootstrap
