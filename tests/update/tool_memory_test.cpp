// How much memory a tool's output can make the runner hold. Every allocation made through
// operator new while the runner waits for a flooding tool is counted, so keeping the output,
// or a tail of it that grows with it, shows up as the most it ever held.
#include <gtest/gtest.h>

#include "tests/support/temp_tree.h"
#include "tests/update/fake_tool.h"
#include "updater/update/tool.h"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <cstdlib>
#include <new>
#include <string>

namespace {

bool counting = false;
long long held = 0;
long long most_held = 0;

std::size_t usable_size(void* p) {
#if defined(__APPLE__)
    return malloc_size(p);
#else
    return malloc_usable_size(p);
#endif
}

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (counting) {
        held += static_cast<long long>(usable_size(p));
        if (held > most_held) most_held = held;
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (counting) held -= static_cast<long long>(usable_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

namespace updater::update {
namespace {

using namespace std::chrono_literals;

constexpr long long kFlood = 16 << 20;
// The read buffer, a read's worth of decoded text and the kept line, with room to spare.
constexpr long long kMostHeld = 1 << 20;

TEST(ToolMemoryTest, FloodingBothStreamsHoldsNoMoreThanTheLastLineNeeds) {
    test_support::TempDir tmp;
    const std::string flood = test_support::fake_tool(
        tmp / "codesign", "yes out | head -c " + std::to_string(kFlood) + "; yes err | head -c " +
                              std::to_string(kFlood) + " >&2; echo 'the last word' >&2; exit 1");
    std::string message;
    held = most_held = 0;
    counting = true;
    try {
        detail::run_tool({flood}, "this update is not correctly signed and was not applied", 120s);
    } catch (const errors::UpdateError& e) {
        counting = false;
        message = e.what();
    }
    counting = false;
    EXPECT_EQ(message, "this update is not correctly signed and was not applied (the last word)");
    EXPECT_LT(most_held, kMostHeld);
}

}  // namespace
}  // namespace updater::update
