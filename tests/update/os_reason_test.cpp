/*
 * Checks the text that os_reason builds from an exception. The table holds errors with ever less
 * to tell, from number, words and file down to nothing but a type, and each is thrown again and
 * compared with the exact text expected.
 */
#include "updater/update/os_reason.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace updater::update::detail {
namespace {

namespace fs = std::filesystem;

// An error category with no words, for an error that carries neither number nor text.
class Silent : public std::error_category {
public:
    const char* name() const noexcept override { return "silent"; }
    std::string message(int) const override { return {}; }
};

TEST(OsReasonTest, GivesTheNumberTheWordsAndTheFileConcerned) {
    // The words are asked of the running system, since they differ between platforms.
    const std::string enospc = std::system_category().message(ENOSPC);
    const std::string eio = std::system_category().message(EIO);
    // An error_code keeps only a pointer to its category, so silent must live as long as the
    // errors in the table.
    const Silent silent;
    struct Case {
        const char* name;
        std::exception_ptr error;
        std::string reason;
    };
    // Known parts are joined by "; " and missing ones left out, so code 0 gives no "errno 0". On
    // Linux the first row reads "errno 28; No space left on device; /s/f". With two paths the
    // second is named.
    const Case cases[] = {
        {"a failed write names its file",
         std::make_exception_ptr(fs::filesystem_error(
             "write", "/s/f", std::error_code(ENOSPC, std::system_category()))),
         "errno " + std::to_string(ENOSPC) + "; " + enospc + "; /s/f"},
        {"a failed rename names its destination",
         std::make_exception_ptr(fs::filesystem_error(
             "rename", "/s/a", "/s/b", std::error_code(EIO, std::system_category()))),
         "errno " + std::to_string(EIO) + "; " + eio + "; /s/b"},
        {"without a file",
         std::make_exception_ptr(std::system_error(EIO, std::system_category(), "read")),
         "errno " + std::to_string(EIO) + "; " + eio},
        {"without number or words, the file alone",
         std::make_exception_ptr(fs::filesystem_error("x", "/s/f", std::error_code(0, silent))),
         "/s/f"},
        {"nothing of those, the error's own text",
         std::make_exception_ptr(std::runtime_error("the disk went away")), "the disk went away"},
        {"not even a text, the name of its kind",
         std::make_exception_ptr(std::system_error(std::error_code(0, silent))), "system_error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            // Rethrowing keeps the full type of each error; storing them as std::exception values
            // would slice off the code and paths.
            std::rethrow_exception(c.error);
        } catch (const std::exception& e) {
            EXPECT_EQ(os_reason(e), c.reason);
        }
    }
}

}  // namespace
}  // namespace updater::update::detail
