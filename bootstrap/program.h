// The program's main operation: ensure the hub, start it, and turn any error into one line on
// standard error and exit status 1. The only place in the program that writes output.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "bootstrap/ensure.h"

namespace ostrel::bootstrap {

inline constexpr std::string_view COULD_NOT_START = "Ostrel Vandrel could not start.";

// ensure_hub with the program's options (none in the shipped program), then launch of its
// entry: 0 once the hub was started, 1 after an error, its message written to standard error.
int main();

namespace detail {

// The options main hands ensure_hub. Defined by each executable, not by this library: the
// shipped program's definition (program_options.cpp) gives none; the test build's gives a
// loopback server's address and a test key. Nothing else differs between the two.
EnsureOptions program_options();

// main with its two steps handed in.
int run(const std::function<std::filesystem::path()>& ensure,
        const std::function<int(const std::filesystem::path&)>& start);

// The line main writes for an error message: the message with its line breaks as blanks and
// each invalid UTF-8 sequence as U+FFFD, or COULD_NOT_START when it is empty, and one line feed.
std::string report_line(std::string_view message);

}  // namespace detail
}  // namespace ostrel::bootstrap
