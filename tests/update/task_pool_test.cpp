#include "updater/update/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/update/process_limit.h"

namespace updater::update::detail {
namespace {

using namespace std::chrono_literals;
using State = TaskPool::State;
using test_support::Deadline;

// A gate that tasks wait at, bounded so that a fault cannot hang the test.
class Gate {
public:
    void open() {
        {
            const std::lock_guard lock(mutex_);
            open_ = true;
        }
        changed_.notify_all();
    }
    bool wait() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [this] { return open_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
};

// The first task waits until the collector has received the second task's outcome, so the
// collector must take outcomes as they finish, not in the order the tasks were given.
TEST(TaskPoolTest, OutcomesArriveInTheOrderTheTasksFinish) {
    const Deadline bound("the pool handing out both outcomes");
    Gate second_collected;
    const auto failure = std::make_exception_ptr(std::runtime_error("second"));
    std::vector<std::function<void()>> tasks = {
        [&] {
            if (!second_collected.wait()) throw std::runtime_error("never collected");
        },
        [&] { std::rethrow_exception(failure); },
    };
    TaskPool pool(2, std::move(tasks));
    const auto first = pool.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->task, 1u);
    EXPECT_EQ(first->state, State::failed);
    EXPECT_EQ(first->error, failure) << "the very error the task raised";
    second_collected.open();
    const auto second = pool.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->task, 0u);
    EXPECT_EQ(second->state, State::succeeded);
    EXPECT_FALSE(pool.next());
}

// Cancelling while one task runs: it finishes undisturbed, queued tasks never run and are
// handed out as cancelled, and every task is accounted for exactly once.
TEST(TaskPoolTest, CancelKeepsQueuedTasksFromEverRunning) {
    const Deadline bound("the cancelled pool handing out every task");
    Gate release;
    Gate started;
    std::atomic<int> ran{0};
    std::vector<std::function<void()>> tasks;
    tasks.emplace_back([&] {
        started.open();
        release.wait();
        ++ran;
    });
    for (int i = 0; i < 5; ++i) tasks.emplace_back([&] { ++ran; });
    TaskPool pool(1, std::move(tasks));
    ASSERT_TRUE(started.wait());
    pool.cancel();
    release.open();
    std::multiset<State> states;
    std::set<std::size_t> seen;
    while (const auto outcome = pool.next()) {
        states.insert(outcome->state);
        seen.insert(outcome->task);
    }
    EXPECT_EQ(ran.load(), 1);
    EXPECT_EQ(states.count(State::succeeded), 1u);
    EXPECT_EQ(states.count(State::cancelled), 5u);
    EXPECT_EQ(seen.size(), 6u);
}

TEST(TaskPoolTest, StartsNoMoreThreadsThanTasksAndRunsThemAtOnce) {
    struct Case {
        const char* name;
        std::size_t threads;
        std::size_t tasks;
        std::size_t started;
    };
    const Case cases[] = {
        {"far more threads than tasks", 1000, 3, 3},
        {"fewer threads than tasks", 2, 5, 2},
        {"no tasks", 8, 0, 0},
        {"zero threads still runs the tasks", 0, 2, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Deadline bound(std::string("the pool running every task: ") + c.name);
        std::mutex mutex;
        std::condition_variable changed;
        std::size_t running = 0;
        std::size_t most = 0;
        std::vector<std::function<void()>> tasks(c.tasks, [&] {
            std::unique_lock lock(mutex);
            most = std::max(most, ++running);
            changed.notify_all();
            // Waits until as many tasks run at once as there are threads (bounded).
            changed.wait_for(lock, 2s, [&] { return most >= c.started; });
            --running;
        });
        TaskPool pool(c.threads, std::move(tasks));
        EXPECT_EQ(pool.thread_count(), c.started);
        std::size_t outcomes = 0;
        while (const auto outcome = pool.next()) {
            EXPECT_EQ(outcome->state, State::succeeded);
            ++outcomes;
        }
        EXPECT_EQ(outcomes, c.tasks);
        EXPECT_EQ(most, c.started);
    }
}

// Under a cap on processes the system refuses some of the threads (std::thread throws): those
// that started run every task, and only when not one can start does the pool give up, raising
// the system's error before any task ran.
TEST(TaskPoolTest, ThreadsTheSystemRefusesLeaveEveryTaskToThoseThatStarted) {
    if (!test_support::THREAD_CAP_IS_EXACT) GTEST_SKIP() << "no exact cap on threads here";
    struct Case {
        const char* name;
        rlim_t more_threads;
        std::string expected;
    };
    const Case cases[] = {
        {"room for two threads", 2, "fewer threads than asked ran 8 of 8 tasks"},
        {"room for none", 0, "refused: errno " + std::to_string(EAGAIN) + ", 0 tasks ran"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test_support::ChildResult child =
            test_support::run_with_room_for_threads(c.more_threads, [] {
                std::atomic<int> ran{0};
                std::vector<std::function<void()>> tasks(8, [&] { ++ran; });
                try {
                    TaskPool pool(8, std::move(tasks));
                    int succeeded = 0;
                    while (const auto outcome = pool.next()) {
                        if (outcome->state == State::succeeded) ++succeeded;
                    }
                    const bool fewer = pool.thread_count() >= 1 && pool.thread_count() < 8;
                    return std::string(fewer ? "fewer threads than asked" : "all threads") +
                           " ran " + std::to_string(ran.load()) + " of " +
                           std::to_string(succeeded) + " tasks";
                } catch (const std::system_error& e) {
                    return "refused: errno " + std::to_string(e.code().value()) + ", " +
                           std::to_string(ran.load()) + " tasks ran";
                }
            });
        EXPECT_TRUE(child.finished);
        EXPECT_EQ(child.output, c.expected);
    }
}

// Dropping the pool early cancels what has not started and waits for what runs, so nothing
// the tasks use can be destroyed under them.
TEST(TaskPoolTest, DestroyingThePoolWaitsForRunningTasks) {
    const Deadline bound("the dropped pool ending after its running task");
    Gate started;
    std::atomic<bool> finished{false};
    std::atomic<int> ran{0};
    {
        std::vector<std::function<void()>> tasks;
        tasks.emplace_back([&] {
            started.open();
            std::this_thread::sleep_for(50ms);
            finished = true;
        });
        for (int i = 0; i < 3; ++i) tasks.emplace_back([&] { ++ran; });
        TaskPool pool(1, std::move(tasks));
        ASSERT_TRUE(started.wait());
    }
    EXPECT_TRUE(finished);
    EXPECT_EQ(ran.load(), 0);
}

}  // namespace
}  // namespace updater::update::detail
