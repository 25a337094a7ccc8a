// A bound for a wait that a test cannot call off: joining a thread of its own, a blocking call
// of the code under test, a destructor that waits for workers. When the scope is still running
// at the limit, the test program stops at once with a line naming the test and what did not
// happen, so that such a hang fails in seconds instead of at ctest's time limit. Nothing is
// cleaned up then: a thread that hangs cannot be ended safely, so the process ends whole.
// Waits that can give up by themselves (a condition variable's wait_for, a child's poll) are
// better bounded there, where the test can still check the state after the failure.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

namespace updater::test_support {

class Deadline {
public:
    // `what` says what the scope waits for, such as "the pool handing out every outcome".
    explicit Deadline(std::string what, std::chrono::milliseconds limit = std::chrono::seconds(10))
        : what_(std::move(what)), limit_(limit), watcher_([this] { watch(); }) {}
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;
    ~Deadline() {
        {
            const std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        watcher_.join();
    }

private:
    void watch() {
        std::unique_lock lock(mutex_);
        if (changed_.wait_for(lock, limit_, [this] { return done_; })) return;
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        std::fprintf(stderr, "%s%s%s: gave up after %lld ms waiting for %s\n",
                     test != nullptr ? test->test_suite_name() : "", test != nullptr ? "." : "",
                     test != nullptr ? test->name() : "a test",
                     static_cast<long long>(limit_.count()), what_.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }

    const std::string what_;
    const std::chrono::milliseconds limit_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool done_ = false;
    std::thread watcher_;  // last, so that it starts once everything it reads is made
};

}  // namespace updater::test_support
