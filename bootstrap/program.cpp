/*
 * Passes the path from ensure_hub straight to launch, with both calls under one pair of handlers,
 * so that an exception from either step ends in run and becomes its return value.
 */
#include "bootstrap/program.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <string>

#include "bootstrap/launch.h"
#include "updater/common/text.h"

namespace ostrel::bootstrap {
namespace detail {

std::string report_line(std::string_view message) {
    // A path in a message is bytes, not necessarily text.
    std::string line =
        updater::text::replace_invalid_utf8(message.empty() ? COULD_NOT_START : message);
    // One line, whatever a platform's message holds.
    for (char& c : line) {
        if (c == '\n' || c == '\r') c = ' ';
    }
    return line + "\n";
}

namespace {

void write_stderr(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
        // A signal can interrupt the write before any byte is taken, so the same text is tried
        // again; after any other failure nothing is left to report it to.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace

int run(const std::function<std::filesystem::path()>& ensure,
        const std::function<int(const std::filesystem::path&)>& start) {
    try {
        return start(ensure());
    } catch (const std::exception& error) {
        write_stderr(report_line(error.what()));
    } catch (...) {
        // What is thrown here is no std::exception and has no text to show; the empty message
        // makes report_line fall back to COULD_NOT_START.
        write_stderr(report_line(""));
    }
    return 1;
}

}  // namespace detail

int main() {
    return detail::run([] { return ensure_hub(detail::program_options()); },
                       [](const std::filesystem::path& entry) { return launch(entry); });
}

}  // namespace ostrel::bootstrap
