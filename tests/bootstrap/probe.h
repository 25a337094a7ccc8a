// Reading what the stand-in hub (hub_probe.cpp) reports, with bounded waits.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "tests/support/temp_tree.h"

namespace ostrel::bootstrap::test {

// Each "key value" line of a report; keys may repeat ("arg", "fd").
using Report = std::multimap<std::string, std::string>;

// Waits at most `limit` for `path` to exist.
inline bool wait_for_file(const std::filesystem::path& path,
                          std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    // The steady clock keeps a change of the system time from stretching or cutting the wait.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!std::filesystem::exists(path)) {
        // Existence is tested before the deadline, so a file that appears during the last sleep
        // still counts.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

inline std::optional<Report> read_report(const std::filesystem::path& path) {
    if (!wait_for_file(path)) return std::nullopt;
    std::istringstream lines(updater::test_support::read_text(path));
    Report report;
    for (std::string line; std::getline(lines, line);) {
        // Only the first blank splits: "arg /a b" gives the key "arg" and the value "/a b". A line
        // without a blank becomes a key with an empty value.
        const std::size_t blank = line.find(' ');
        report.emplace(line.substr(0, blank),
                       blank == std::string::npos ? "" : line.substr(blank + 1));
    }
    return report;
}

inline std::string one(const Report& report, const std::string& key) {
    const auto it = report.find(key);
    // The marker tells a missing key from one reported with an empty value.
    return it == report.end() ? "<none>" : it->second;
}

inline std::vector<std::string> all(const Report& report, const std::string& key) {
    std::vector<std::string> values;
    // Equal keys keep their insertion order in a multimap, so repeated values come back in the
    // order of the report's lines.
    for (auto [it, end] = report.equal_range(key); it != end; ++it) values.push_back(it->second);
    return values;
}

}  // namespace ostrel::bootstrap::test
