// Counts what operator new holds while a call runs, for tests that bound the memory a hostile
// input can make the code keep. A program that links ostrel_heap_count has operator new and
// operator delete replaced; outside a count they only allocate and free.
#pragma once

namespace updater::test_support {

// Whose allocations a count takes in: those of the thread that started it, so that a server
// thread in the same test is left out, or those of every thread.
enum class CountedThreads { starting, every };

// Starts a count from nothing held. A block allocated before the start and released during
// the count lowers what is held; a block released on a thread not counted is not subtracted.
void start_heap_count(CountedThreads threads);
void stop_heap_count();

// The most bytes that the allocator set aside at once for counted blocks during the last count.
long long most_heap_held();

}  // namespace updater::test_support
