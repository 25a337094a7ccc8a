// Runs a test body where the system refuses new threads: in a bounded child that has become an
// ordinary user with a cap on that user's processes. Root ignores the cap, so the child drops
// to a user id of its own, which no other process on the machine has, and the cap counts only
// the child and its threads.
#pragma once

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
#include "tests/support/other_user.h"

namespace updater::test_support {

// Whether the cap refuses a known number of threads. Linux counts every thread against it;
// macOS counts processes only, so there it never refuses a thread. The thread sanitizer starts
// threads of its own when the first thread starts, and how many of them count varies.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define OSTREL_TEST_THREAD_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_THREAD__)
#define OSTREL_TEST_THREAD_SANITIZER 1
#endif
#if defined(__linux__) && !defined(OSTREL_TEST_THREAD_SANITIZER)
inline constexpr bool THREAD_CAP_IS_EXACT = true;
#else
inline constexpr bool THREAD_CAP_IS_EXACT = false;
#endif

// A user id for this test program alone, fixed at its first use so that children share it.
inline uid_t limited_user() {
    static const uid_t user = static_cast<uid_t>(3'000'000 + ::getpid() % 1'000'000);
    return user;
}

// Hands `root` and everything beneath it to limited_user(), so that the child may write there.
inline void give_to_limited_user(const std::filesystem::path& root) {
    give_tree_to(root, {limited_user(), limited_user()});
}

// The threads of the calling process (a sanitizer may run threads of its own). Only Linux
// lists them, and only there is the cap exact; elsewhere the tests that use it are skipped.
inline rlim_t own_threads() {
    rlim_t count = 0;
#ifdef __linux__
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        (void)entry;
        ++count;
    }
#endif
    return count;
}

// The child may start `more_threads` threads beyond those it has. Linux only.
inline ChildResult run_with_room_for_threads(rlim_t more_threads,
                                             const std::function<std::string()>& body) {
    const std::function<std::string()> limited = as_user({limited_user(), limited_user()}, body);
    return run_bounded([&]() -> std::string {
        // Set while still root: the cap then holds for the user the child becomes.
        const rlim_t processes = own_threads() + more_threads;
        const rlimit limit{processes, processes};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) {
            return "could not cap the processes: " + std::string(std::strerror(errno));
        }
        return limited();
    });
}

}  // namespace updater::test_support
