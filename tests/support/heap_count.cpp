#include "tests/support/heap_count.h"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <atomic>
#include <cstdlib>
#include <new>
#include <thread>

namespace updater::test_support {
namespace {

std::atomic<bool> counting{false};
std::atomic<bool> every_thread{false};
std::atomic<std::thread::id> counted_thread{};
std::atomic<long long> held{0};
std::atomic<long long> most_held{0};

// What the allocator really set aside for a block, which is what a bound on memory is about.
long long block_size(void* p) {
#if defined(__APPLE__)
    return static_cast<long long>(::malloc_size(p));
#else
    return static_cast<long long>(::malloc_usable_size(p));
#endif
}

bool counted_here() {
    return counting && (every_thread || counted_thread.load() == std::this_thread::get_id());
}

}  // namespace

void start_heap_count(CountedThreads threads) {
    counting = false;
    every_thread = threads == CountedThreads::every;
    counted_thread = std::this_thread::get_id();
    held = 0;
    most_held = 0;
    counting = true;
}

void stop_heap_count() { counting = false; }

long long most_heap_held() { return most_held; }

namespace {

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (counted_here()) {
        const long long now = held += block_size(p);
        long long most = most_held.load();
        while (now > most && !most_held.compare_exchange_weak(most, now)) {
        }
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (counted_here()) held -= block_size(p);
    std::free(p);
}

}  // namespace
}  // namespace updater::test_support

void* operator new(std::size_t size) { return updater::test_support::allocate(size); }
void* operator new[](std::size_t size) { return updater::test_support::allocate(size); }
void operator delete(void* p) noexcept { updater::test_support::release(p); }
void operator delete[](void* p) noexcept { updater::test_support::release(p); }
void operator delete(void* p, std::size_t) noexcept { updater::test_support::release(p); }
void operator delete[](void* p, std::size_t) noexcept { updater::test_support::release(p); }
