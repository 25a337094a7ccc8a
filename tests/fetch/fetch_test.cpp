#include "updater/fetch/fetch.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <typeinfo>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/tls_test_server.h"
#include "updater/errors/errors.h"
#include "updater/fetch/address.h"
#include "updater/fetch/tls_connection.h"

namespace updater::fetch {
namespace {

using common::Fetcher;
using errors::UpdateError;
using errors::detail::cause_of;

using namespace std::chrono_literals;
using ostrel_test::Credential;
using ostrel_test::Framing;
using ostrel_test::Reply;
using ostrel_test::Request;
using ostrel_test::ServerOptions;
using ostrel_test::TestCa;
using ostrel_test::TlsTestServer;
using test_support::Deadline;

constexpr char kHttpsOnly[] = "updates must be downloaded over https";
constexpr char kUnreachable[] = "couldn't reach the update server securely";
constexpr char kClosed[] = "the update server closed the connection";
constexpr char kTooLarge[] = "an update file exceeded the size limit and was rejected";
constexpr char kNotPinned[] = "the update server's certificate is not one Ostrel pinned";

// The CA that the process trusts through SSL_CERT_FILE, set before any connection (and so
// before the trust store settles), and the server certificate every test server uses.
struct Pki {
    TestCa ca;
    Credential leaf = ca.issue({"localhost"}, {"127.0.0.1"});
    std::filesystem::path ca_file;

    Pki() {
        ca_file = std::filesystem::temp_directory_path() /
                  ("ostrel-fetch-test-ca-" + std::to_string(::getpid()) + ".pem");
        ca.write_pem(ca_file);
        ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
    }
    ~Pki() {
        std::error_code ignored;
        std::filesystem::remove(ca_file, ignored);
    }
};

Pki& pki() {
    static Pki instance;
    return instance;
}

class TrustTestCa : public ::testing::Environment {
public:
    void SetUp() override { pki(); }
};
[[maybe_unused]] const auto* const trust_environment =
    ::testing::AddGlobalTestEnvironment(new TrustTestCa);

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) % 256);
    return bytes;
}

Reply body_of_target(const Request& request) { return Reply{.body = "body of " + request.target}; }

// Runs `call` and checks that it raises UpdateError with `message`; returns its cause.
std::exception_ptr expect_update_error(const std::function<void()>& call,
                                       const std::string& message) {
    try {
        call();
    } catch (const UpdateError& e) {
        EXPECT_EQ(e.what(), message);
        return cause_of(e);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "expected UpdateError \"" << message << "\", got " << typeid(e).name()
                      << ": " << e.what();
        return nullptr;
    }
    ADD_FAILURE() << "expected UpdateError \"" << message << "\", got a result";
    return nullptr;
}

// The error code of a cause that is a std::system_error, else an empty code.
std::error_code code_of(const std::exception_ptr& cause) {
    if (!cause) return {};
    try {
        std::rethrow_exception(cause);
    } catch (const std::system_error& e) {
        return e.code();
    } catch (...) {
        return {};
    }
}

class FetchTest : public ::testing::Test {
protected:
    static const Credential& leaf() { return pki().leaf; }

    std::unique_ptr<TlsTestServer> serve(TlsTestServer::Handler handler = body_of_target,
                                         ServerOptions options = {}) {
        return std::make_unique<TlsTestServer>(leaf(), std::move(handler), options);
    }

    Fetcher fetcher_ = make_fetcher({}, {.timeout = 3s});
};

// ---------------------------------------------------------------------------------------------
// What goes on the wire.

TEST_F(FetchTest, RequestCarriesOnlyTheRequestLineHostAndIdentityEncoding) {
    const auto server = serve();
    const std::string port = std::to_string(server->port());
    const std::string host = "localhost:" + port;
    struct Row {
        const char* name;
        std::string url;
        std::string target;
    };
    const std::vector<Row> rows = {
        {"address without a path asks for the root", "https://localhost:" + port, "/"},
        {"query without a path", "https://localhost:" + port + "?a=1", "/?a=1"},
        {"a question mark with nothing after it is dropped", server->url("/f?"), "/f"},
        {"the fragment is never sent", server->url("/f#part"), "/f"},
        {"query kept, fragment dropped", server->url("/f?a=1&b=2#x"), "/f?a=1&b=2"},
        {"scheme and host in upper case", "HTTPS://LocalHost:" + port + "/Case", "/Case"},
        {"user information is never sent", "https://user:secret@localhost:" + port + "/u", "/u"},
        {"escapes are sent as given", server->url("/a%20b/%7e?x=%2F"), "/a%20b/%7e?x=%2F"},
        {"a port with leading zeros", "https://localhost:00" + port + "/z", "/z"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::size_t before = server->requests().size();
        EXPECT_EQ(fetcher_(row.url), "body of " + row.target);
        const auto requests = server->requests();
        ASSERT_EQ(requests.size(), before + 1);
        EXPECT_EQ(requests.back().head, "GET " + row.target + " HTTP/1.1\r\nHost: " + host +
                                            "\r\nAccept-Encoding: identity\r\n\r\n");
    }
    // Every spelling of the same host and port went over the one kept connection.
    EXPECT_EQ(server->handshakes(), 1);
}

TEST_F(FetchTest, DefaultPortSharesTheConnectionAndLeavesThePortOutOfHost) {
    std::unique_ptr<TlsTestServer> server;
    try {
        server = serve(body_of_target, {.port = 443});
    } catch (const std::system_error& e) {
        GTEST_SKIP() << "port 443 is not available here: " << e.what();
    }
    const std::pair<const char*, const char*> rows[] = {{"https://localhost/a", "/a"},
                                                        {"https://localhost:443/b", "/b"},
                                                        {"https://localhost:/c", "/c"},
                                                        {"https://localhost:0/d", "/d"}};
    for (const auto& [url, target] : rows) {
        SCOPED_TRACE(url);
        EXPECT_EQ(fetcher_(url), std::string("body of ") + target);
        EXPECT_EQ(server->requests().back().head,
                  std::string("GET ") + target +
                      " HTTP/1.1\r\nHost: localhost\r\nAccept-Encoding: identity\r\n\r\n");
    }
    EXPECT_EQ(server->handshakes(), 1);
}

// ---------------------------------------------------------------------------------------------
// Statuses and bodies.

TEST_F(FetchTest, StatusBelow400IsTheDownloadAndRedirectsAreNotFollowed) {
    const auto server = serve([](const Request& request) {
        const int status = std::stoi(request.target.substr(1));
        return Reply{.status = status,
                     .body = status == 204 ? "" : "page " + request.target,
                     .extra_headers = "Location: /elsewhere\r\n"};
    });
    struct Row {
        int status;
        std::string body;
    };
    for (const Row& row : {Row{200, "page /200"}, Row{204, ""}, Row{301, "page /301"},
                           Row{302, "page /302"}, Row{399, "page /399"}}) {
        SCOPED_TRACE(row.status);
        EXPECT_EQ(fetcher_(server->url("/" + std::to_string(row.status))), row.body);
    }
    for (const Request& request : server->requests()) EXPECT_NE(request.target, "/elsewhere");
    EXPECT_EQ(server->handshakes(), 1);
}

TEST_F(FetchTest, InterimHeadsAreSkippedAndNotLeftForTheNextRequest) {
    const auto server = serve([](const Request& request) {
        Reply reply = body_of_target(request);
        if (request.target == "/interim") {
            reply.before =
                "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </s>\r\n\r\n";
        }
        return reply;
    });
    EXPECT_EQ(fetcher_(server->url("/interim")), "body of /interim");
    EXPECT_EQ(fetcher_(server->url("/next")), "body of /next");
    EXPECT_EQ(server->handshakes(), 1);
}

TEST_F(FetchTest, StatusOf400OrMoreIsRefusedWithTheStatusAndTheNextDownloadStillWorks) {
    const auto server = serve([](const Request& request) {
        if (request.target == "/ok") return Reply{.body = "fine"};
        return Reply{.status = std::stoi(request.target.substr(1)), .body = "error page"};
    });
    EXPECT_EQ(fetcher_(server->url("/ok")), "fine");
    for (const int status : {400, 401, 403, 404, 500, 503}) {
        SCOPED_TRACE(status);
        const int handshakes = server->handshakes();
        const std::size_t requests = server->requests().size();
        const auto cause =
            expect_update_error([&] { fetcher_(server->url("/" + std::to_string(status))); },
                                "the update server returned " + std::to_string(status));
        EXPECT_FALSE(cause);
        // The refused response was left unread, so the kept connection is not used again:
        // the next download goes straight to a fresh connection and nothing is sent twice.
        EXPECT_EQ(fetcher_(server->url("/ok")), "fine");
        EXPECT_EQ(server->handshakes(), handshakes + 1);
        EXPECT_EQ(server->requests().size(), requests + 2);
    }
}

TEST_F(FetchTest, BodyArrivesWholeWhateverItsFraming) {
    const auto server = serve([](const Request& request) {
        const auto slash = request.target.rfind('/');
        const Framing framing =
            static_cast<Framing>(std::stoi(request.target.substr(1, slash - 1)));
        return Reply{.body = pattern(std::stoul(request.target.substr(slash + 1))),
                     .framing = framing};
    });
    const std::pair<Framing, const char*> framings[] = {{Framing::content_length, "Content-Length"},
                                                        {Framing::chunked, "chunked"},
                                                        {Framing::until_close, "ended by closing"}};
    for (const auto& [framing, name] : framings) {
        for (const std::size_t size : {0ul, 1ul, 65535ul, 65536ul, 65537ul, 300001ul}) {
            SCOPED_TRACE(std::string(name) + ", " + std::to_string(size) + " bytes");
            const std::string url = server->url("/" + std::to_string(static_cast<int>(framing)) +
                                                "/" + std::to_string(size));
            EXPECT_EQ(fetcher_(url), pattern(size));
        }
    }
}

TEST_F(FetchTest, BodyOverTheCapIsRefusedAsItStreamsIn) {
    const auto server = serve([](const Request& request) {
        if (request.target == "/small") return Reply{.body = "small"};
        const auto slash = request.target.rfind('/');
        const Framing framing =
            static_cast<Framing>(std::stoi(request.target.substr(1, slash - 1)));
        return Reply{.body = pattern(std::stoul(request.target.substr(slash + 1))),
                     .framing = framing};
    });
    struct Row {
        const char* name;
        std::uint64_t cap;
        std::size_t size;
        Framing framing;
        bool accepted;
    };
    const Row rows[] = {
        {"exactly the cap", 100000, 100000, Framing::content_length, true},
        {"one byte over the cap", 100000, 100001, Framing::content_length, false},
        {"one byte over the cap, chunked", 100000, 100001, Framing::chunked, false},
        {"one byte over the cap, ended by closing", 100000, 100001, Framing::until_close, false},
        {"far over the cap", 100000, 4 << 20, Framing::content_length, false},
        {"exactly the cap over several pieces", 200000, 200000, Framing::chunked, true},
        {"cap of zero and an empty body", 0, 0, Framing::content_length, true},
        {"cap of zero and one byte", 0, 1, Framing::chunked, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fetcher fetch = make_fetcher({}, {.max_bytes = row.cap, .timeout = 3s});
        const std::string url = server->url("/" + std::to_string(static_cast<int>(row.framing)) +
                                            "/" + std::to_string(row.size));
        if (row.accepted) {
            EXPECT_EQ(fetch(url), pattern(row.size));
            continue;
        }
        EXPECT_FALSE(expect_update_error([&] { fetch(url); }, kTooLarge));
        // The same download function keeps working after the refusal.
        if (row.cap >= 5) {
            EXPECT_EQ(fetch(server->url("/small")), "small");
        }
    }
}

TEST_F(FetchTest, AnnouncedLengthIsNotCheckedAgainstTheCapBeforehand) {
    // Announces 20 bytes against a cap of 10 but sends only 10: the cap never trips, and the
    // short body reads as a dropped connection.
    const auto server =
        serve([](const Request&) { return Reply{.body = pattern(20), .cut_body = 10}; });
    Fetcher fetch = make_fetcher({}, {.max_bytes = 10, .timeout = 3s});
    expect_update_error([&] { fetch(server->url("/cut")); }, kClosed);
}

// ---------------------------------------------------------------------------------------------
// Connection reuse, the one retry and its limits.

TEST_F(FetchTest, DownloadsFromOneHostShareAConnectionAndAnotherHostClosesIt) {
    const auto server = serve();
    EXPECT_EQ(fetcher_(server->url("/1")), "body of /1");
    EXPECT_EQ(fetcher_(server->url("/2")), "body of /2");
    EXPECT_EQ(server->handshakes(), 1);

    EXPECT_EQ(fetcher_(server->url("/3", "127.0.0.1")), "body of /3");
    EXPECT_EQ(server->handshakes(), 2);
    EXPECT_TRUE(server->wait_for_open_connections(1)) << "the first host's connection stayed open";

    EXPECT_EQ(fetcher_(server->url("/4")), "body of /4");
    EXPECT_EQ(server->handshakes(), 3);
}

TEST_F(FetchTest, ServersOnOneHostAtTwoPortsEachGetTheirOwnConnection) {
    const auto first =
        serve([](const Request& r) { return Reply{.body = "first server: " + r.target}; });
    const auto second =
        serve([](const Request& r) { return Reply{.body = "second server: " + r.target}; });
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(fetcher_(first->url("/a")), "first server: /a");
        EXPECT_EQ(fetcher_(second->url("/b")), "second server: /b");
    }
    // Each switch of port closed the other server's connection and opened a new one.
    EXPECT_EQ(first->handshakes(), 2);
    EXPECT_EQ(second->handshakes(), 2);
    EXPECT_TRUE(first->wait_for_open_connections(0));
    EXPECT_TRUE(second->wait_for_open_connections(1));
}

struct RetryCase {
    const char* name;
    // The server's answer to request `index` on connection `connection`.
    std::function<Reply(const Request&)> handler;
    const char* error;  // of the second download, or null when it succeeds
    int handshakes;     // after both downloads
    int requests;
};

void PrintTo(const RetryCase& row, std::ostream* out) { *out << row.name; }

class RetryTest : public FetchTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryTest, SecondDownloadOnAKeptConnection) {
    const RetryCase& row = GetParam();
    const auto server = serve(row.handler);
    Fetcher fetch = make_fetcher({}, {.timeout = 300ms});
    EXPECT_EQ(fetch(server->url("/first")), "body of /first");
    if (row.error == nullptr) {
        EXPECT_EQ(fetch(server->url("/second")), "body of /second");
    } else {
        const auto cause = expect_update_error([&] { fetch(server->url("/second")); }, row.error);
        EXPECT_TRUE(cause) << "the dropped connection's failure is kept as the cause";
    }
    EXPECT_EQ(server->handshakes(), row.handshakes);
    EXPECT_EQ(static_cast<int>(server->requests().size()), row.requests);

    // The download after: over the retry's connection when the retry worked, else on a fresh
    // one, since a final failure leaves nothing kept.
    if (row.error == nullptr) {
        EXPECT_EQ(fetch(server->url("/third")), "body of /third");
        EXPECT_EQ(server->handshakes(), row.handshakes);
    } else {
        expect_update_error([&] { fetch(server->url("/third")); }, row.error);
        EXPECT_EQ(server->handshakes(), row.handshakes + 1);
    }
}

INSTANTIATE_TEST_SUITE_P(KeptConnection, RetryTest,
                         ::testing::Values(RetryCase{"IdleConnectionDroppedByTheServer",
                                                     [](const Request& r) {
                                                         Reply reply = body_of_target(r);
                                                         reply.drop_after = r.connection == 0;
                                                         return reply;
                                                     },
                                                     nullptr, 2, 2},
                                           RetryCase{"ServerAnnouncedTheCloseSoNothingIsSentOnIt",
                                                     [](const Request& r) {
                                                         Reply reply = body_of_target(r);
                                                         reply.announce_close = r.connection == 0;
                                                         return reply;
                                                     },
                                                     nullptr, 2, 2},
                                           RetryCase{"ServerAnnouncedTheCloseButLeftTheSocketOpen",
                                                     [](const Request& r) {
                                                         Reply reply = body_of_target(r);
                                                         if (r.connection == 0)
                                                             reply.extra_headers =
                                                                 "Connection: close\r\n";
                                                         return reply;
                                                     },
                                                     nullptr, 2, 2},
                                           RetryCase{"KeptConnectionStallsPastTheTimeout",
                                                     [](const Request& r) {
                                                         Reply reply = body_of_target(r);
                                                         if (r.connection == 0 && r.index == 1)
                                                             reply.delay = 3s;
                                                         return reply;
                                                     },
                                                     nullptr, 2, 3},
                                           RetryCase{"KeptConnectionCutsTheBodyShort",
                                                     [](const Request& r) {
                                                         Reply reply = body_of_target(r);
                                                         if (r.connection == 0 && r.index == 1)
                                                             reply.cut_body = 3;
                                                         return reply;
                                                     },
                                                     nullptr, 2, 3},
                                           RetryCase{"KeptConnectionAnswersGarbage",
                                                     [](const Request& r) {
                                                         Reply reply = body_of_target(r);
                                                         if (r.connection == 0 && r.index == 1)
                                                             reply.raw = "SPDY/9 what\r\n\r\n";
                                                         return reply;
                                                     },
                                                     nullptr, 2, 3},
                                           RetryCase{"TheRetryFailsAsWellAndIsNotRetriedAgain",
                                                     [](const Request& r) {
                                                         Reply reply = body_of_target(r);
                                                         reply.hang_up =
                                                             r.connection > 0 || r.index > 0;
                                                         return reply;
                                                     },
                                                     kClosed, 2, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// What a server sends beyond the answer it was asked for. None of it may become the answer to
// the next download: that one goes to a fresh connection, and the fresh one is kept.
constexpr char kForged[] = "HTTP/1.1 200 OK\r\nContent-Length: 6\r\n\r\nforged";

// An answer whose head and body come to exactly `size` bytes.
Reply answer_of_exactly(std::size_t size) {
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: \r\n\r\n";
    std::size_t body = size - head.size();
    while (head.size() + std::to_string(body).size() + body > size) --body;
    return Reply{.body = std::string(body, 'b')};
}

struct LeftoverCase {
    const char* name;
    Reply first;             // the first connection's answer to every request
    std::string first_body;  // what the first download returns
    bool server_closes;      // the next download waits until the server has closed
};

void PrintTo(const LeftoverCase& row, std::ostream* out) { *out << row.name; }

class LeftoverTest : public FetchTest, public ::testing::WithParamInterface<LeftoverCase> {};

TEST_P(LeftoverTest, IsNeverTakenAsTheAnswerToTheNextDownload) {
    const LeftoverCase& row = GetParam();
    const auto server = serve(
        [&row](const Request& r) { return r.connection == 0 ? row.first : body_of_target(r); });
    EXPECT_EQ(fetcher_(server->url("/first")), row.first_body);
    if (row.server_closes) {
        ASSERT_TRUE(server->wait_for_open_connections(0));
    }
    EXPECT_EQ(fetcher_(server->url("/second")), "body of /second");
    EXPECT_EQ(fetcher_(server->url("/third")), "body of /third");
    const auto requests = server->requests();
    ASSERT_EQ(requests.size(), 3u) << "nothing more was asked on the first connection";
    EXPECT_EQ(requests[1].connection, 1);
    EXPECT_EQ(requests[2].connection, 1);
    EXPECT_EQ(server->handshakes(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    Unsolicited, LeftoverTest,
    ::testing::Values(
        LeftoverCase{"ExtraResponseAppendedToTheAnswer",
                     Reply{.body = "first", .appended = kForged}, "first", false},
        LeftoverCase{"NoContentFollowedByBodyBytes", Reply{.status = 204, .body = kForged}, "",
                     false},
        // The client's first read takes 512 bytes; what follows in the same TLS record stays
        // inside the TLS layer, out of sight of both the socket and the read buffer.
        LeftoverCase{"ExtraResponseLeftInsideTheTlsLayer",
                     [] {
                         Reply reply = answer_of_exactly(512);
                         reply.appended = kForged;
                         return reply;
                     }(),
                     std::string(answer_of_exactly(512).body), false},
        LeftoverCase{"TimeoutNoticeOnTheIdleConnectionBeforeTheServerClosesIt",
                     Reply{.body = "first",
                           .drop_after = true,
                           .unsolicited = "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n"
                                          "Content-Length: 0\r\n\r\n"},
                     "first", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FreshFailureCase {
    const char* name;
    Reply reply;
    std::error_code cause;  // checked when set
};

void PrintTo(const FreshFailureCase& row, std::ostream* out) { *out << row.name; }

class FreshConnectionFailureTest : public FetchTest,
                                   public ::testing::WithParamInterface<FreshFailureCase> {};

TEST_P(FreshConnectionFailureTest, IsFinalAndLeavesNoConnectionBehind) {
    const FreshFailureCase& row = GetParam();
    const auto server = serve(
        [&row](const Request& r) { return r.connection == 0 ? row.reply : body_of_target(r); });
    Fetcher fetch = make_fetcher({}, {.timeout = 300ms});
    const auto cause = expect_update_error([&] { fetch(server->url("/x")); }, kClosed);
    ASSERT_TRUE(cause);
    if (row.cause) {
        EXPECT_EQ(code_of(cause), row.cause);
    }
    EXPECT_EQ(server->handshakes(), 1) << "a fresh connection's failure is not retried";
    EXPECT_EQ(server->requests().size(), 1u);
    // The slot was emptied: the next download opens a new connection and succeeds.
    EXPECT_EQ(fetch(server->url("/y")), "body of /y");
    EXPECT_EQ(server->handshakes(), 2);
}

INSTANTIATE_TEST_SUITE_P(
    FreshConnection, FreshConnectionFailureTest,
    ::testing::Values(
        FreshFailureCase{"HangsUpWithoutAnswering", Reply{.hang_up = true}, {}},
        FreshFailureCase{"StallsPastTheTimeout", Reply{.body = "late", .delay = 3s},
                         std::make_error_code(std::errc::timed_out)},
        FreshFailureCase{"CutsTheBodyShort", Reply{.body = pattern(5000), .cut_body = 4000}, {}},
        FreshFailureCase{"AnswersSomethingThatIsNotHttp", Reply{.raw = "hello\r\n\r\n"}, {}},
        FreshFailureCase{"HeadThatNeverEnds",
                         Reply{.raw = "HTTP/1.1 200 OK\r\nX-Filler: ",
                               .flood = std::string(4096, 'h'),
                               .flood_bytes = 4 << 20},
                         {}},
        FreshFailureCase{"ChunkSizeThatOverflows",
                         Reply{.raw = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                                      "10000000000000001\r\nx\r\n0\r\n\r\n"},
                         {}},
        FreshFailureCase{"LengthAndChunkedTogether",
                         Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n"
                                      "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
                         {}},
        FreshFailureCase{
            "NegativeLength", Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nx"}, {}},
        FreshFailureCase{"TwoDifferentLengths",
                         Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n"
                                      "Content-Length: 2\r\n\r\nxy"},
                         {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchTest, RetryWhoseConnectFailsGivesTheConnectError) {
    auto server = serve([](const Request& r) {
        Reply reply = body_of_target(r);
        reply.drop_after = true;
        return reply;
    });
    const std::string url = server->url("/x");
    EXPECT_EQ(fetcher_(url), "body of /x");
    server->stop();
    const auto cause = expect_update_error([&] { fetcher_(url); }, kUnreachable);
    EXPECT_EQ(code_of(cause), std::errc::connection_refused);
}

TEST_F(FetchTest, FailedSwitchToAnotherHostLeavesTheFirstHostWorking) {
    const auto server = serve();
    auto gone = serve();
    const std::string gone_url = gone->url("/nothing", "127.0.0.1");
    gone->stop();

    EXPECT_EQ(fetcher_(server->url("/a")), "body of /a");
    const auto cause = expect_update_error([&] { fetcher_(gone_url); }, kUnreachable);
    EXPECT_EQ(code_of(cause), std::errc::connection_refused);
    EXPECT_TRUE(server->wait_for_open_connections(0)) << "the switch closed the kept connection";
    EXPECT_EQ(fetcher_(server->url("/b")), "body of /b");
    EXPECT_EQ(server->handshakes(), 2);
}

// ---------------------------------------------------------------------------------------------
// Connecting: verification, time-outs and pins.

struct ConnectCase {
    const char* name;
    std::function<Credential()> leaf;  // the server's certificate
    const char* host;
    ServerOptions server;
    std::function<bool(const std::error_code&)> cause_matches;
};

void PrintTo(const ConnectCase& row, std::ostream* out) { *out << row.name; }

class ConnectFailureTest : public FetchTest, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectFailureTest, IsUnreachableWithTheCauseAndNothingSent) {
    const ConnectCase& row = GetParam();
    TlsTestServer server(row.leaf(), body_of_target, row.server);
    Fetcher fetch = make_fetcher({}, {.timeout = 300ms});
    const auto cause =
        expect_update_error([&] { fetch(server.url("/x", row.host)); }, kUnreachable);
    ASSERT_TRUE(cause);
    EXPECT_TRUE(row.cause_matches(code_of(cause))) << code_of(cause).message();
    EXPECT_TRUE(server.requests().empty());
}

bool tls_failure(const std::error_code& code) {
    return std::string(code.category().name()) == "tls";
}

INSTANTIATE_TEST_SUITE_P(
    Connect, ConnectFailureTest,
    ::testing::Values(
        ConnectCase{"CertificateFromAnUnknownCa",
                    [] { return TestCa("Unknown CA").issue({"localhost"}, {"127.0.0.1"}); },
                    "localhost",
                    {},
                    tls_failure},
        ConnectCase{"CertificateForAnotherName",
                    [] { return pki().ca.issue({"other.invalid"}, {}); },
                    "localhost",
                    {},
                    tls_failure},
        ConnectCase{"AddressNotInTheCertificate",
                    [] { return pki().ca.issue({"localhost"}, {}); },
                    "127.0.0.1",
                    {},
                    tls_failure},
        ConnectCase{"HandshakeNeverAnswered",
                    [] { return pki().leaf; },
                    "localhost",
                    {.stall_handshake = true},
                    [](const std::error_code& code) { return code == std::errc::timed_out; }},
        ConnectCase{"ServerClosesDuringTheHandshake",
                    [] { return pki().leaf; },
                    "localhost",
                    {.close_in_handshake = true},
                    [](const std::error_code& code) { return static_cast<bool>(code); }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FetchTest, GivenContextIsUsedForEveryConnectionInPlaceOfTheDefault) {
    const auto server = serve();
    // The process trusts the test CA, but a given context that trusts another CA wins.
    Fetcher strange = make_fetcher({}, {.context = TestCa("Other CA").client_context()});
    expect_update_error([&] { strange(server->url("/x")); }, kUnreachable);
    Fetcher own = make_fetcher({}, {.context = pki().ca.client_context()});
    EXPECT_EQ(own(server->url("/y")), "body of /y");
}

TEST_F(FetchTest, PinsAddToCaValidation) {
    const auto server = serve();
    const std::string pinned = leaf().key_spki_sha256();
    const std::string other = pki().ca.issue({"localhost"}, {}).key_spki_sha256();
    std::string upper = pinned;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Row {
        const char* name;
        std::set<std::string> pins;
        bool accepted;
    };
    const Row rows[] = {
        {"the server's key pinned", {pinned}, true},
        {"one of several pins matches", {other, pinned}, true},
        {"only another key pinned", {other}, false},
        {"the right digest in upper case", {upper}, false},
        {"a pin that is not a digest", {"not a digest"}, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fetcher fetch = make_fetcher(row.pins, {.timeout = 3s});
        const int handshakes = server->handshakes();
        const std::size_t requests = server->requests().size();
        if (row.accepted) {
            EXPECT_EQ(fetch(server->url("/p")), "body of /p");
            EXPECT_EQ(fetch(server->url("/q")), "body of /q");
            EXPECT_EQ(server->handshakes(), handshakes + 1);
            continue;
        }
        EXPECT_FALSE(expect_update_error([&] { fetch(server->url("/p")); }, kNotPinned));
        // Refused after the handshake, before any request; nothing was kept, so the next
        // download is checked afresh.
        EXPECT_FALSE(expect_update_error([&] { fetch(server->url("/q")); }, kNotPinned));
        EXPECT_TRUE(server->wait_for_open_connections(0));
        EXPECT_EQ(server->handshakes(), handshakes + 2);
        EXPECT_EQ(server->requests().size(), requests);
    }
}

TEST(SpkiDigestTest, IsTheDigestOfTheKeyNotOfTheCertificate) {
    const Credential leaf = pki().ca.issue({"localhost"}, {});
    EXPECT_EQ(detail::spki_sha256(leaf.der()), leaf.key_spki_sha256());
    EXPECT_NE(detail::spki_sha256(pki().leaf.der()), leaf.key_spki_sha256());
}

TEST(SpkiDigestTest, UnparsableCertificateIsTheParsersFailureNotAnUpdateError) {
    for (const std::string& der :
         {std::string(), std::string("\x30\x03\x02\x01\x01", 5), pki().leaf.der().substr(0, 40)}) {
        EXPECT_THROW(detail::spki_sha256(der), std::invalid_argument);
    }
}

// ---------------------------------------------------------------------------------------------
// Addresses refused before anything is opened.

TEST_F(FetchTest, UnusableAddressIsRefusedBeforeAnythingIsOpened) {
    const auto server = serve();
    const std::string port = std::to_string(server->port());
    EXPECT_EQ(fetcher_(server->url("/kept")), "body of /kept");
    enum class Kind { https_only, invalid };
    struct Row {
        const char* name;
        std::string url;
        Kind kind;
    };
    const std::vector<Row> rows = {
        {"plain http", "http://localhost:" + port + "/x", Kind::https_only},
        {"another scheme", "ftp://localhost:" + port + "/x", Kind::https_only},
        {"no scheme", "//localhost:" + port + "/x", Kind::https_only},
        {"empty address", "", Kind::https_only},
        {"unbalanced IPv6 bracket", "https://[::1/x", Kind::invalid},
        {"unbalanced bracket wins over the scheme", "http://[::1/x", Kind::invalid},
        {"port above 65535", "https://localhost:65536/x", Kind::invalid},
        {"negative port", "https://localhost:-1/x", Kind::invalid},
        {"port with a letter", "https://localhost:8o/x", Kind::invalid},
        {"not an IPv6 literal", "https://[zz]:" + port + "/x", Kind::invalid},
        {"blank in the path", server->url("/a b"), Kind::invalid},
        {"control character in the query", server->url("/a?b\x01"), Kind::invalid},
        {"non-ASCII path", server->url("/caf\xc3\xa9"), Kind::invalid},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.kind == Kind::https_only) {
            EXPECT_FALSE(expect_update_error([&] { fetcher_(row.url); }, kHttpsOnly));
        } else {
            EXPECT_THROW(fetcher_(row.url), std::invalid_argument);
        }
    }
    // Nothing was opened and the kept connection was left alone.
    EXPECT_EQ(server->accepted(), 1);
    EXPECT_EQ(fetcher_(server->url("/still")), "body of /still");
    EXPECT_EQ(server->handshakes(), 1);
}

TEST_F(FetchTest, AddressWithoutAHostIsAnInvalidArgument) {
    for (const char* url : {"https:///x", "https://user@/x", "https://:8443/x"}) {
        SCOPED_TRACE(url);
        EXPECT_THROW(fetcher_(url), std::invalid_argument);
    }
}

TEST(ParseAddressTest, HostPortTargetAndHostHeader) {
    struct Row {
        const char* url;
        const char* host;
        std::uint16_t port;
        const char* target;
        const char* host_header;
    };
    const Row rows[] = {
        {"https://Example.COM/x", "example.com", 443, "/x", "example.com"},
        {"https://example.com:443/x", "example.com", 443, "/x", "example.com"},
        {"https://example.com:0/x", "example.com", 443, "/x", "example.com"},
        {"https://example.com:8443", "example.com", 8443, "/", "example.com:8443"},
        {"https://[::1]:8443/a?b", "::1", 8443, "/a?b", "[::1]:8443"},
        {"https://[2001:DB8::1]/", "2001:db8::1", 443, "/", "[2001:db8::1]"},
        {"https://b\xc3\xbc"
         "cher.example/",
         "xn--bcher-kva.example", 443, "/", "xn--bcher-kva.example"},
        {"https://m\xc3\xbcnchen.de:8443/", "xn--mnchen-3ya.de", 8443, "/",
         "xn--mnchen-3ya.de:8443"},
        // Upper case outside ASCII is lowered too, so that both spellings are one name on the
        // wire and one kept connection: B\u00dcCHER, M\u00dcNCHEN, Greek capitals.
        {"https://B\xc3\x9c"
         "CHER.example/",
         "xn--bcher-kva.example", 443, "/", "xn--bcher-kva.example"},
        {"https://M\xc3\x9c"
         "NCHEN.DE:8443/",
         "xn--mnchen-3ya.de", 8443, "/", "xn--mnchen-3ya.de:8443"},
        {"https://\xce\x91\xce\x98\xce\x97\xce\x9d\xce\x91.gr/", "xn--mxaard0a.gr", 443, "/",
         "xn--mxaard0a.gr"},
        // Full-width capitals are the ASCII name.
        {"https://\xef\xbc\xa5\xef\xbc\xb8\xef\xbc\xa1\xef\xbc\xad\xef\xbc\xb0\xef\xbc\xac"
         "\xef\xbc\xa5.com/",
         "example.com", 443, "/", "example.com"},
        // A sharp s is a letter of its own, not "ss".
        {"https://stra\xc3\x9f"
         "e.de/",
         "xn--strae-oqa.de", 443, "/", "xn--strae-oqa.de"},
        // A symbol that only the older rules allow keeps the form those rules give it.
        {"https://i\xe2\x9d\xa4.ws/", "xn--i-7iq.ws", 443, "/", "xn--i-7iq.ws"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.url);
        const detail::Address address = detail::parse_address(row.url);
        EXPECT_EQ(address.host, row.host);
        EXPECT_EQ(address.port, row.port);
        EXPECT_EQ(address.target, row.target);
        EXPECT_EQ(address.host_header, row.host_header);
    }
}

TEST(ParseAddressTest, HostThatIsNoInternationalNameIsAnInvalidArgument) {
    const std::pair<const char*, const char*> rows[] = {
        {"malformed UTF-8", "https://b\xc3(cher.example/"},
        {"a label that starts with a combining mark",
         "https://\xcc\x81"
         "abc.example/"},
        {"a label that starts with a hyphen", "https://-\xc3\xbc.de/"},
        {"right-to-left and left-to-right letters in one label",
         "https://\xd8\xa7"
         "a.\xc3\xbc/"},
        {"a code point no rules allow", "https://\xef\xbf\xbd.b\xc3\xbc/"},
        {"a label already encoded, wrongly", "https://\xc3\xbc.xn--zz/"},
        // Full-width forms that map to what ends a host name in an address: the name on the
        // wire would not be the one the address was split around.
        {"a full-width colon, a port separator once mapped",
         "https://b\xc3\xbc.example\xef\xbc\x9a"
         "8443/"},
        {"a full-width solidus, a path separator once mapped",
         "https://b\xc3\xbc.example\xef\xbc\x8f"
         "evil.example/"},
        {"a full-width at sign, a user separator once mapped",
         "https://b\xc3\xbc.user\xef\xbc\xa0"
         "evil.example/"},
        {"a full-width question mark, a query separator once mapped",
         "https://b\xc3\xbc.x\xef\xbc\x9f"
         "y/"},
        {"an ideographic space, a blank once mapped",
         "https://b\xc3\xbc.a\xe3\x80\x80"
         "b.example/"},
    };
    for (const auto& [name, url] : rows) {
        SCOPED_TRACE(name);
        EXPECT_THROW(detail::parse_address(url), std::invalid_argument);
    }
}

// ---------------------------------------------------------------------------------------------
// close, threads and the download function's lifetime.

TEST_F(FetchTest, CloseWithNothingCachedDoesNothingAndTwiceIsHarmless) {
    const auto server = serve();
    fetcher_.close();
    fetcher_.close();
    EXPECT_EQ(fetcher_(server->url("/a")), "body of /a");
    fetcher_.close();
    EXPECT_TRUE(server->wait_for_open_connections(0));
    fetcher_.close();
    EXPECT_EQ(fetcher_(server->url("/b")), "body of /b");
    EXPECT_EQ(server->handshakes(), 2);
}

TEST_F(FetchTest, CloseEndsOnlyTheCallingThreadsConnection) {
    const Deadline bound("both threads' downloads around the close");
    const auto server = serve();
    std::promise<void> fetched, closed;
    std::thread other([&] {
        EXPECT_EQ(fetcher_(server->url("/other/1")), "body of /other/1");
        fetched.set_value();
        closed.get_future().wait();
        EXPECT_EQ(fetcher_(server->url("/other/2")), "body of /other/2");
    });
    fetched.get_future().wait();
    EXPECT_EQ(fetcher_(server->url("/main")), "body of /main");
    EXPECT_TRUE(server->wait_for_open_connections(2));
    fetcher_.close();
    EXPECT_TRUE(server->wait_for_open_connections(1));
    closed.set_value();
    other.join();
    EXPECT_EQ(server->handshakes(), 2) << "the other thread kept its connection";
    EXPECT_TRUE(server->wait_for_open_connections(0)) << "a thread's connection ends with it";
}

TEST_F(FetchTest, DestroyingTheDownloadFunctionClosesEveryThreadsConnection) {
    const Deadline bound("both threads' downloads around the destruction");
    const auto server = serve();
    auto fetch = std::make_unique<Fetcher>(make_fetcher({}, {.timeout = 3s}));
    std::promise<void> fetched, destroyed;
    std::thread worker([&, f = fetch.get()] {
        EXPECT_EQ((*f)(server->url("/w")), "body of /w");
        fetched.set_value();
        destroyed.get_future().wait();
        // The thread ends after the download function; its table entry is already empty.
    });
    fetched.get_future().wait();
    EXPECT_EQ((*fetch)(server->url("/m")), "body of /m");
    EXPECT_TRUE(server->wait_for_open_connections(2));
    fetch.reset();
    EXPECT_TRUE(server->wait_for_open_connections(0));
    destroyed.set_value();
    worker.join();
}

TEST_F(FetchTest, TwoDownloadFunctionsNeverShareAConnection) {
    const auto server = serve();
    Fetcher second = make_fetcher({}, {.timeout = 3s});
    EXPECT_EQ(fetcher_(server->url("/1")), "body of /1");
    EXPECT_EQ(second(server->url("/2")), "body of /2");
    EXPECT_EQ(fetcher_(server->url("/3")), "body of /3");
    EXPECT_EQ(second(server->url("/4")), "body of /4");
    EXPECT_EQ(server->handshakes(), 2);
    EXPECT_TRUE(server->wait_for_open_connections(2));
    second.close();
    EXPECT_TRUE(server->wait_for_open_connections(1));
}

class ManyThreadsTest : public FetchTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ManyThreadsTest, ShareOneDownloadFunctionWithOneConnectionEach) {
    const bool shared_context = GetParam();
    const Deadline bound("every thread's downloads");
    const auto server = serve([](const Request& request) {
        return Reply{.body = request.target + pattern(1000 + request.target.size() * 37)};
    });
    Fetcher fetch = make_fetcher(
        {}, {.timeout = 5s, .context = shared_context ? pki().ca.client_context() : nullptr});
    constexpr int kThreads = 8;
    constexpr int kFilesPerThread = 40;
    std::vector<std::thread> threads;
    std::vector<int> wrong(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kFilesPerThread; ++i) {
                const std::string target = "/t" + std::to_string(t) + "/f" + std::to_string(i);
                try {
                    if (fetch(server->url(target)) != target + pattern(1000 + target.size() * 37)) {
                        ++wrong[t];
                    }
                } catch (const std::exception&) {
                    ++wrong[t];
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
    EXPECT_EQ(server->requests().size(), static_cast<std::size_t>(kThreads * kFilesPerThread));
    EXPECT_EQ(server->handshakes(), kThreads);
    EXPECT_TRUE(server->wait_for_open_connections(0)) << "ended threads released their connections";
}

INSTANTIATE_TEST_SUITE_P(Context, ManyThreadsTest, ::testing::Values(false, true),
                         [](const auto& info) {
                             return std::string(info.param ? "SharedGivenContext"
                                                           : "DefaultContextPerConnection");
                         });

}  // namespace
}  // namespace updater::fetch
