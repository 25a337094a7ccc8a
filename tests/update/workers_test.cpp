/*
 * Checks how worker_count turns an optional text setting into a number of workers. One table pairs
 * accepted settings with the exact count they give; the other lists texts that must throw
 * std::invalid_argument. Both loops label their rows with SCOPED_TRACE, so a failed expectation
 * names the input that broke it.
 */
#include "updater/update/workers.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stdexcept>
#include <string>

namespace updater::update::detail {
namespace {

TEST(WorkerCountTest, ReadsAnIntegerAsAUserWritesIt) {
    struct Case {
        const char* name;
        std::optional<std::string> setting;
        std::size_t count;
    };
    // Numbers out of range are clamped, not refused: "-3" gives 1, and a value too large for
    // std::size_t gives its maximum rather than a wrapped remainder.
    const Case cases[] = {
        {"unset gives the default", std::nullopt, DEFAULT_WORKERS},
        {"a plain number", "4", 4},
        {"blanks, tabs and line ends around it", " \t4\r\n", 4},
        {"Unicode white space around it", "\u20034\u3000\u0085", 4},
        {"a plus sign", "+6", 6},
        {"leading zeros", "007", 7},
        {"underscores between digits", "1_000", 1000},
        {"Arabic-Indic digits", "\u0661\u0662", 12},
        {"fullwidth digits", "\uFF13", 3},
        {"zero counts as one", "0", 1},
        {"minus zero counts as one", "-0", 1},
        {"a negative value counts as one", "-3", 1},
        {"a huge negative value counts as one", "-99999999999999999999999999", 1},
        {"beyond the size type is its largest value", "99999999999999999999999999",
         std::numeric_limits<std::size_t>::max()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(worker_count(c.setting), c.count);
    }
}

TEST(WorkerCountTest, AnythingElseIsNotAnInteger) {
    struct Case {
        const char* name;
        std::string setting;
    };
    // An empty text is refused, while an unset setting gives DEFAULT_WORKERS. The NUL row passes
    // its length of 2 explicitly, because a string built from the bare literal would stop at the
    // NUL and become the valid "4".
    const Case cases[] = {
        {"the empty text", ""},
        {"only white space", " \t "},
        {"letters", "four"},
        {"a fraction", "2.5"},
        {"an exponent", "1e3"},
        {"a hexadecimal prefix", "0x10"},
        {"a sign alone", "-"},
        {"two signs", "+-1"},
        {"a blank after the sign", "- 1"},
        {"a blank inside", "1 0"},
        {"a leading underscore", "_1"},
        {"a trailing underscore", "1_"},
        {"a doubled underscore", "1__0"},
        {"an underscore after the sign", "+_1"},
        {"a superscript digit, which is no decimal digit", "\u00B2"},
        {"bytes that are not UTF-8", "4\xff"},
        {"a NUL inside", std::string("4\0", 2)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW(worker_count(c.setting), std::invalid_argument);
    }
}

}  // namespace
}  // namespace updater::update::detail
