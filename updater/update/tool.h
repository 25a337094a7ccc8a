// Runs one system tool as a child process and insists that it succeeded. The child gets an
// argument list, never a shell line; it inherits this process's environment, working directory
// and standard input, and no other descriptor. Both of its output streams are read as they
// come, so neither can fill up and stall it, and only the part a message can carry is kept,
// however much it prints. The tool's own end is waited for, not the end of its output, which a
// process it started may hold open after it exited. Every failure is an UpdateError; the child has
// ended and been reaped before any error leaves. Waits on the calling thread; keeps no state.
// The process must not have SIGCHLD ignored: the system then reaps the child itself and the wait
// for it fails ("No child processes"), so every tool reads as failed.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace updater::update::detail {

inline constexpr std::chrono::seconds TOOL_TIMEOUT{300};
// How much of a tool's last output line a message carries, in code points.
inline constexpr std::size_t REASON_CHARS = 200;

// Runs cmd[0] (a path, not looked up anywhere) with the rest as its arguments and returns when
// it exited with status 0. Otherwise raises an UpdateError whose message starts with `failure`:
//   "<failure> — <file name> is missing" when the program file does not exist (with a cause);
//   "<failure> (<reason>)" when it exited otherwise, the reason being the last non-blank line
//     of its standard error, or of its standard output when it wrote nothing at all to
//     standard error, cut to REASON_CHARS; else "exit N", N negative for a signal (no cause);
//   "<failure>" alone when it could not be started or waited for, ran longer than `timeout`
//     (it is killed) or printed something that is not UTF-8 (with a cause).
void run_tool(const std::vector<std::string>& cmd, std::string_view failure,
              std::chrono::milliseconds timeout = TOOL_TIMEOUT);

}  // namespace updater::update::detail
