// Ending the program when the user interrupts it from the terminal. An interrupt is not an
// update failure: it passes every fallback, releases the install lock when this start holds
// it, leaves the failure note as it was, writes one line and ends the process with status 1.
#pragma once

#include <string_view>

namespace ostrel::bootstrap {

inline constexpr std::string_view INTERRUPTED = "Ostrel Vandrel was interrupted.";

// Blocks SIGINT in the calling thread and in every thread started after it, and starts the
// one thread that waits for it. Call first thing in the program's entry, while it is the only
// thread: a thread started earlier could take the signal itself. Does nothing when SIGINT was
// inherited as ignored.
void stop_on_interrupt();

}  // namespace ostrel::bootstrap
