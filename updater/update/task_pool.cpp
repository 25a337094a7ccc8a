/*
 * Worker threads claim tasks by advancing a shared index under the mutex, run them unlocked and
 * append each outcome to a list the owner reads in order. Cancelling claims the remaining indices
 * under the same mutex. So each task is claimed once, by a worker or by the cancel, and yields one
 * outcome.
 */
#include "updater/update/task_pool.h"

#include <algorithm>
#include <system_error>
#include <utility>

namespace updater::update::detail {

TaskPool::TaskPool(std::size_t threads, std::vector<std::function<void()>> tasks)
    : tasks_(std::move(tasks)) {
    finished_.reserve(tasks_.size());
    // For 3 tasks, asking for 8 threads gives 3 and asking for 0 gives 1.
    const std::size_t count =
        tasks_.empty() ? 0 : std::clamp<std::size_t>(threads, 1, tasks_.size());
    threads_.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i) {
            try {
                threads_.emplace_back([this] { work(); });
            } catch (const std::system_error&) {
                // Fewer threads only take longer: those started run every task.
                if (threads_.empty()) throw;
                break;
            }
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a joinable thread
        // would terminate the process.
        cancel();
        join_all();
        throw;
    }
}

TaskPool::~TaskPool() {
    cancel();
    join_all();
}

void TaskPool::work() {
    for (;;) {
        std::size_t task = 0;
        {
            const std::lock_guard lock(mutex_);
            if (next_task_ == tasks_.size()) return;
            task = next_task_++;
        }
        Outcome outcome{task, State::succeeded, nullptr};
        try {
            tasks_[task]();
        } catch (...) {
            outcome.state = State::failed;
            outcome.error = std::current_exception();
        }
        {
            const std::lock_guard lock(mutex_);
            finished_.push_back(std::move(outcome));
        }
        finished_cv_.notify_one();
    }
}

std::optional<TaskPool::Outcome> TaskPool::next() {
    if (handed_out_ == tasks_.size()) return std::nullopt;
    std::unique_lock lock(mutex_);
    finished_cv_.wait(lock, [this] { return finished_.size() > handed_out_; });
    return finished_[handed_out_++];
}

void TaskPool::cancel() {
    const std::lock_guard lock(mutex_);
    // Leaves the index at the end, so each worker returns at its next claim. No notify is needed:
    // the only waiter is the owner, who is here.
    for (; next_task_ < tasks_.size(); ++next_task_) {
        finished_.push_back({next_task_, State::cancelled, nullptr});
    }
}

void TaskPool::join_all() noexcept {
    for (std::thread& thread : threads_) {
        if (thread.joinable()) thread.join();
    }
}

}  // namespace updater::update::detail
