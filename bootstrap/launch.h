// Starting the hub: the command for an entry (a shipped bundle's executable alone, a source
// tree's entry script through the development script runner beside this program), and the
// process starter. The starter never waits for the hub: the hub leads a session of its own,
// so the program may exit at once, and an intermediate child that is reaped at once keeps
// the hub from ever becoming a zombie of a long-lived caller.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::bootstrap {

// The program's path first, then its arguments.
using Command = std::vector<std::string>;
// Starts `command` in the working directory `cwd`; raises when it could not be started.
using Spawner = std::function<void(const Command& command, const std::string& cwd)>;

// The file name of the development script runner (the OSTREL_SCRIPT_RUNNER build setting).
extern const std::string_view SCRIPT_RUNNER;

// Starts the hub at `entry` (made absolute from the current folder, links left as they are)
// with the entry's folder as working directory, through `spawner`
// or, when none is given, spawn. Its errors pass; returns 0 once it has returned.
int launch(const std::filesystem::path& entry, const Spawner& spawner = {});

// Starts command[0] (a path; no search) with the command as its argument list, in `cwd`, in a
// new session, with the program's standard descriptors and environment, every other
// descriptor closed and no signal blocked; returns without waiting for it. A program that is
// missing or not executable, or a missing `cwd`, is raised as std::system_error before
// spawn returns.
void spawn(const Command& command, const std::string& cwd);

namespace detail {

// The text of the last component from its last dot on, when that dot is neither its first
// nor its last character.
std::optional<std::string> suffix(const std::filesystem::path& entry);

// The command for `entry`; `runner` gives the script runner's path, asked only for ".py".
Command hub_command(const std::filesystem::path& entry,
                    const std::function<std::filesystem::path()>& runner);

// SCRIPT_RUNNER in the folder of this program's executable as the system reports it.
std::filesystem::path script_runner();

}  // namespace detail
}  // namespace ostrel::bootstrap
