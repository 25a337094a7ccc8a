// Runs a test body where the system refuses new threads: in a bounded child that has become an
// ordinary user with a cap on that user's processes. Root ignores the cap, so the child drops
// to a user id of its own, which no other process on the machine has, and the cap counts only
// the child and its threads.
#pragma once

#include <grp.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>

#include "tests/support/bounded_child.h"

namespace updater::test_support {

// A user id for this test program alone, fixed at its first use so that children share it.
inline uid_t limited_user() {
    static const uid_t user = static_cast<uid_t>(3'000'000 + ::getpid() % 1'000'000);
    return user;
}

// Hands `root` and everything beneath it to limited_user(), so that the child may write there.
inline void give_to_limited_user(const std::filesystem::path& root) {
    const auto give = [](const std::filesystem::path& path) {
        if (::lchown(path.c_str(), limited_user(), limited_user()) != 0) {
            throw std::system_error(errno, std::system_category(), "lchown " + path.string());
        }
    };
    give(root);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        give(entry.path());
    }
}

// `processes` counts the child itself: 1 leaves no room for a thread.
inline ChildResult run_with_process_limit(rlim_t processes,
                                          const std::function<std::string()>& body) {
    const uid_t user = limited_user();
    return run_bounded([&]() -> std::string {
        const rlimit limit{processes, processes};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0 || ::setgroups(0, nullptr) != 0 ||
            ::setgid(user) != 0 || ::setuid(user) != 0) {
            return "could not become a limited user: " + std::string(std::strerror(errno));
        }
        return body();
    });
}

}  // namespace updater::test_support
