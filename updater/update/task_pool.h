// A few threads owned by one caller that run a fixed list of tasks and hand back each task's
// outcome in the order the tasks finish. Tasks start in list order as threads become free;
// cancel() keeps every task that has not started from ever running. The pool never outlives
// its tasks: the destructor cancels what has not started and joins every thread, so once it
// returns no task is running. Only the owning thread may call next() and cancel().
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace updater::update::detail {

class TaskPool {
public:
    enum class State { succeeded, failed, cancelled };
    struct Outcome {
        std::size_t task;  // index in the list given to the constructor
        State state;
        std::exception_ptr error;  // what a failed task raised, exactly as it raised it
    };

    // Starts min(threads, tasks.size()) threads, at least one when there is a task. When the
    // system refuses a thread (a limit on processes), the threads already started run every
    // task; only when not one could be started is the system's error raised, no task having
    // run.
    TaskPool(std::size_t threads, std::vector<std::function<void()>> tasks);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    std::size_t thread_count() const { return threads_.size(); }

    // Waits for the next task to finish (or be cancelled) and returns its outcome; nullopt
    // once every task's outcome has been handed out. Outcomes that were ready before the call
    // come first, in the order they became ready.
    std::optional<Outcome> next();

    // Every task that has not started is finished as cancelled and will never run; tasks
    // that are running are not disturbed.
    void cancel();

private:
    void work();
    void join_all() noexcept;

    const std::vector<std::function<void()>> tasks_;
    std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::size_t next_task_ = 0;      // guarded by mutex_
    std::vector<Outcome> finished_;  // guarded by mutex_; capacity for every task, so
                                     // recording an outcome never allocates
    std::size_t handed_out_ = 0;     // owner only
    std::vector<std::thread> threads_;
};

}  // namespace updater::update::detail
