// How much memory a hostile response can make the download function hold. Every allocation
// made through operator new on the downloading thread is counted while a download runs, so a
// body refused at the cap, or a line that never ends, shows up as the most it ever held.
#include <gtest/gtest.h>

#include "tests/support/tls_test_server.h"
#include "updater/errors/errors.h"
#include "updater/fetch/fetch.h"

#if defined(__APPLE__)
#include <malloc/malloc.h>
#else
#include <malloc.h>
#endif

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>

namespace {

// What the allocator really set aside for a block, which is what a bound on memory is about.
std::size_t block_size(void* p) {
#if defined(__APPLE__)
    return ::malloc_size(p);
#else
    return ::malloc_usable_size(p);
#endif
}

thread_local bool counting = false;
thread_local long long held = 0;
thread_local long long most_held = 0;

void* allocate(std::size_t size) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p == nullptr) throw std::bad_alloc();
    if (counting) {
        held += static_cast<long long>(block_size(p));
        if (held > most_held) most_held = held;
    }
    return p;
}

void release(void* p) noexcept {
    if (p == nullptr) return;
    if (counting) held -= static_cast<long long>(block_size(p));
    std::free(p);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }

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
    held = most_held = 0;
    counting = true;
    try {
        fetch(server.url("/hostile"));
    } catch (const UpdateError& e) {
        error = e.what();
    }
    counting = false;
    EXPECT_EQ(error, row.error);
    EXPECT_LE(most_held, kMostHeld) << "bytes held at most during the download";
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
