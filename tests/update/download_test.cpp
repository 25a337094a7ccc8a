/*
 * Drives fetch_and_verify with scripted fetchers, so no network is needed. Each test pairs a
 * FileEntry with a Fetcher that returns a body or throws, then looks at the body handed back or at
 * the error's type, text and cause. The size limit is tried first, then the checksum, then
 * failures raised by the fetcher itself. Messages are compared word for word, so new wording in
 * the engine has to be repeated here.
 */
#include "updater/update/download.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "updater/common/digest.h"
#include "updater/errors/errors.h"

namespace updater::update {
namespace {

using common::Fetcher;
using common::sha256_bytes;
using errors::UpdateCancelled;
using errors::UpdateError;
using errors::detail::cause_of;
using errors::detail::throw_with_cause;
using manifest::FileEntry;
using update::detail::fetch_and_verify;

using common::sha256_bytes;
using detail::fetch_and_verify;

constexpr const char* kTooLarge = "part of the update was larger than expected and was discarded";
constexpr const char* kChecksum = "part of the update didn't match its checksum and was discarded";
constexpr const char* kDownload =
    "couldn't download part of the update — check your connection and retry";

// A fetcher that serves one body and records every address it was asked for.
struct ServingFetcher {
    std::string body;
    std::vector<std::string> asked;
    // The function captures this, so the ServingFetcher must outlive the Fetcher and stay where it
    // is. Each call returns a copy of body and stores the address as a string of its own, so asked
    // doesn't depend on the view that was passed in.
    Fetcher fetcher() {
        return {[this](std::string_view url) {
            asked.emplace_back(url);
            return body;
        }};
    }
};

// The digest is that of the body while the size is the caller's choice, so a case can be wrong in
// size alone and its refusal can't come from the checksum.
FileEntry entry_for(const std::string& body, std::uint64_t size) {
    return FileEntry({"Contents/a.bin", sha256_bytes(body), size, "https://127.0.0.1/a.bin?x= y"});
}

TEST(FetchAndVerifyTest, SizeSlackBoundsTheBodyWithoutOverflow) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        const char* name;
        std::size_t body_size;
        std::uint64_t entry_size;
        bool accepted;
    };
    // The slack is 4096 bytes: 100 + 4096 = 4196 passes and 4197 doesn't. The last two bodies have
    // 5000 bytes because kMax + 4096 would wrap to 4095 and kMax - 10 + 4096 to 4085, both below
    // 5000.
    const Case cases[] = {
        {"exact size", 100, 100, true},
        {"size plus the whole slack", 4196, 100, true},
        {"one byte beyond the slack", 4197, 100, false},
        {"shorter than size", 10, 100, true},
        {"empty body for size zero", 0, 0, true},
        {"slack alone over size zero", 4097, 0, false},
        // size + slack would wrap to a small number and refuse every body.
        {"largest size does not wrap", 5000, kMax, true},
        {"near-largest size does not wrap", 5000, kMax - 10, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ServingFetcher server{std::string(c.body_size, 'b'), {}};
        const FileEntry entry = entry_for(server.body, c.entry_size);
        if (c.accepted) {
            EXPECT_EQ(fetch_and_verify(entry, server.fetcher()), server.body);
        }
        if (!c.accepted) {
            try {
                fetch_and_verify(entry, server.fetcher());
                FAIL() << "accepted";
            } catch (const UpdateError& e) {
                EXPECT_STREQ(e.what(), kTooLarge);
                EXPECT_FALSE(cause_of(e));
            }
        }
        // One request per entry, accepted or refused, for the address exactly as entry.url() gives
        // it, blank included.
        EXPECT_EQ(server.asked, std::vector<std::string>{entry.url()});
    }
}

TEST(FetchAndVerifyTest, TamperedBodyIsRefusedByItsChecksum) {
    ServingFetcher server{"the genuine body", {}};
    const FileEntry genuine = entry_for(server.body, server.body.size());
    std::string digest = genuine.sha256();
    // Replaces one digit by a different one whatever it was, and keeps the digest's length, so
    // that only the comparison with the body can fail.
    digest[10] = digest[10] == '0' ? '1' : '0';
    const FileEntry tampered({genuine.path(), digest, genuine.size(), genuine.url()});
    try {
        fetch_and_verify(tampered, server.fetcher());
        FAIL() << "accepted";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kChecksum);
        EXPECT_FALSE(cause_of(e));
    }
}

template <class E>
void expect_cause(const UpdateError& error, const char* what) {
    const std::exception_ptr cause = cause_of(error);
    // Ends the helper when there is no cause, because rethrowing a null exception_ptr is
    // undefined. The calling test goes on after that.
    ASSERT_TRUE(cause);
    try {
        std::rethrow_exception(cause);
    } catch (const E& inner) {
        // A null what checks the type alone, for errors whose text depends on the platform or the
        // standard library.
        if (what != nullptr) {
            EXPECT_STREQ(inner.what(), what);
        }
    } catch (...) {
        ADD_FAILURE() << "cause of another type";
    }
}

TEST(FetchAndVerifyTest, FetcherRefusalsPassUnchangedAndOtherFailuresAreWrapped) {
    const FileEntry entry = entry_for("x", 1);

    try {
        fetch_and_verify(entry, {[](std::string_view) -> std::string {
                             throw UpdateError("the update server refused the download (403)");
                         }});
        FAIL();
    } catch (const UpdateCancelled&) {
        // The handler for a cancel stands before the one for UpdateError, so a refusal that turned
        // into a cancel is reported as such.
        FAIL() << "became a cancel";
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "the update server refused the download (403)");
        EXPECT_FALSE(cause_of(e));
    }

    EXPECT_THROW(
        fetch_and_verify(entry, {[](std::string_view) -> std::string {
                             throw UpdateCancelled("update cancelled — nothing was changed");
                         }}),
        UpdateCancelled);

    // The fetcher's own cause travels with its refusal, not a second wrapping.
    try {
        fetch_and_verify(entry, {[](std::string_view) -> std::string {
                             try {
                                 throw std::runtime_error("certificate key not pinned");
                             } catch (...) {
                                 throw_with_cause("the update server could not be verified");
                             }
                         }});
        FAIL();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), "the update server could not be verified");
        expect_cause<std::runtime_error>(e, "certificate key not pinned");
    }

    try {
        fetch_and_verify(entry, {[](std::string_view) -> std::string {
                             throw std::system_error(
                                 std::make_error_code(std::errc::connection_reset), "recv");
                         }});
        FAIL();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kDownload);
        expect_cause<std::system_error>(e, nullptr);
    }

    try {
        // An int isn't a std::exception, so handling only that type would let it escape. It must
        // be wrapped like the others, with the thrown value kept as the cause.
        fetch_and_verify(entry, {[](std::string_view) -> std::string { throw 42; }});
        FAIL();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kDownload);
        EXPECT_TRUE(cause_of(e));
    }

    // A fetcher without a function is a failure of the fetcher, not of the program.
    try {
        fetch_and_verify(entry, Fetcher{});
        FAIL();
    } catch (const UpdateError& e) {
        EXPECT_STREQ(e.what(), kDownload);
        // Calling an empty std::function throws std::bad_function_call, which is expected here as
        // the cause of the ordinary download message.
        expect_cause<std::bad_function_call>(e, nullptr);
    }
}

}  // namespace
}  // namespace updater::update
