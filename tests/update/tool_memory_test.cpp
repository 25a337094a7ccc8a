// How much memory a tool's output can make the runner hold. Every allocation made through
// operator new while the runner waits for a flooding tool is counted, so keeping the output,
// or a tail of it that grows with it, shows up as the most it ever held.
#include <gtest/gtest.h>

#include <string>

#include "tests/support/heap_count.h"
#include "tests/support/temp_tree.h"
#include "tests/update/fake_tool.h"
#include "updater/update/tool.h"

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
    test_support::start_heap_count(test_support::CountedThreads::every);
    try {
        detail::run_tool({flood}, "this update is not correctly signed and was not applied", 120s);
    } catch (const errors::UpdateError& e) {
        test_support::stop_heap_count();
        message = e.what();
    }
    test_support::stop_heap_count();
    EXPECT_EQ(message, "this update is not correctly signed and was not applied (the last word)");
    EXPECT_LT(test_support::most_heap_held(), kMostHeld);
}

}  // namespace
}  // namespace updater::update
