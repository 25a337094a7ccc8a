// How much memory a hostile response can make the download function hold. Every allocation
// made through operator new on the downloading thread is counted while a download runs, so a
// body refused at the cap, or a line that never ends, shows up as the most it ever held.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "tests/support/heap_count.h"
#include "tests/support/tls_test_server.h"
#include "updater/errors/errors.h"
#include "updater/fetch/fetch.h"

namespace updater::fetch {
namespace {

using common::Fetcher;
using errors::UpdateError;

using namespace std::chrono_literals;
using ostrel_test::Credential;
using ostrel_test::Framing;
using ostrel_test::Reply;
using ostrel_test::Request;
using ostrel_test::TestCa;
using ostrel_test::TlsTestServer;

constexpr std::uint64_t kCap = 1 << 20;
constexpr long long kPiece = 65536;
// The cap, the piece that crosses it and what the HTTP reader may buffer ahead of the parser.
constexpr long long kMostHeld = kCap + 4 * kPiece;
constexpr std::size_t kFlood = 8 << 20;

constexpr char kClosed[] = "the update server closed the connection";
constexpr char kTooLarge[] = "an update file exceeded the size limit and was rejected";

struct HostileCase {
    const char* name;
    Reply reply;
    const char* error;
};

void PrintTo(const HostileCase& row, std::ostream* out) { *out << row.name; }

class HostileResponseTest : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileResponseTest, HoldsNoMoreThanTheCapAndOnePiece) {
    const HostileCase& row = GetParam();
    const TestCa ca;
    const Credential leaf = ca.issue({"localhost"}, {"127.0.0.1"});
    TlsTestServer server(leaf, [&row](const Request&) { return row.reply; });
    Fetcher fetch =
        make_fetcher({}, {.max_bytes = kCap, .timeout = 3s, .context = ca.client_context()});

    std::string error;
    test_support::start_heap_count(test_support::CountedThreads::starting);
    try {
        fetch(server.url("/hostile"));
    } catch (const UpdateError& e) {
        error = e.what();
    }
    test_support::stop_heap_count();
    EXPECT_EQ(error, row.error);
    EXPECT_LE(test_support::most_heap_held(), kMostHeld)
        << "bytes held at most during the download";
}

std::string chunked_head() { return "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"; }

INSTANTIATE_TEST_SUITE_P(
    Hostile, HostileResponseTest,
    ::testing::Values(
        HostileCase{"ChunkExtensionThatNeverEnds",
                    Reply{.raw = chunked_head() + "1;x=",
                          .flood = std::string(4096, 'a'),
                          .flood_bytes = kFlood},
                    kClosed},
        HostileCase{
            "ChunkSizeOfEndlessLeadingZeros",
            Reply{.raw = chunked_head(), .flood = std::string(4096, '0'), .flood_bytes = kFlood},
            kClosed},
        HostileCase{"TrailerThatNeverEnds",
                    Reply{.raw = chunked_head() + "0\r\nX-Trailer: ",
                          .flood = std::string(4096, 't'),
                          .flood_bytes = kFlood},
                    kClosed},
        HostileCase{"AnnouncedLengthFarBeyondTheCap",
                    Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1099511627776\r\n\r\n",
                          .flood = std::string(4096, 'b'),
                          .flood_bytes = kCap + 8 * kPiece},
                    kTooLarge},
        HostileCase{"ChunkedBodyPastTheCap",
                    Reply{.body = std::string(kCap + 1, 'c'), .framing = Framing::chunked},
                    kTooLarge},
        HostileCase{"BodyEndedByClosingPastTheCap",
                    Reply{.body = std::string(kCap + 1, 'd'), .framing = Framing::until_close},
                    kTooLarge}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace updater::fetch
