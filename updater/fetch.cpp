/*
 * Downloads a file over https, keeping a verified TLS connection per thread for the next request.
 * make_fetcher wraps one shared FetchState in two callables. A fetch parses the address, takes the
 * calling thread's Slot, connects if nothing there fits (TCP, handshake, then the pin check), and
 * lets get run the HTTP exchange through Beast, which reads and writes through Connection. Trouble
 * during the exchange is a ConnectionFailure, which FetchState turns into one more attempt or an
 * UpdateError. Slots are reachable from both the thread's table and the FetchState, so their
 * connections change only under the slot's mutex.
 */
#include "updater/fetch.h"

#include "updater/errors.h"
#include "updater/trust.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <climits>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace updater {
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

constexpr std::size_t kPieceBytes = 65536;
constexpr std::uint32_t kHeadLimit = 65536;
constexpr int kMaxInterimHeads = 8;
// A request is far smaller; gathering it lets it leave as one TLS record.
constexpr std::size_t kMaxGather = 16384;

// ---------------------------------------------------------------------------------------------
// Error categories. Causes are std::system_error throughout; these give TLS, name resolution
// and HTTP framing failures readable messages.

class TlsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    std::string message(int value) const override {
        // ERR_error_string_n cuts a long text to the buffer and still ends it with a NUL.
        char text[256];
        ERR_error_string_n(static_cast<unsigned long>(value), text, sizeof text);
        return text;
    }
};

class ResolveCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "resolve"; }
    std::string message(int value) const override { return ::gai_strerror(value); }
};

class HttpCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "http"; }
    // Rebuilds Beast's own code from the bare number, so `value` must have come from an
    // http::error; throw_connection_failure tests the category before it stores one.
    std::string message(int value) const override {
        return http::make_error_code(static_cast<http::error>(value)).message();
    }
};

// An error_code keeps a pointer to its category and compares categories by address, so there has
// to be one instance of each that outlives the codes.
const std::error_category& tls_category() {
    static const TlsCategory category;
    return category;
}
const std::error_category& resolve_category() {
    static const ResolveCategory category;
    return category;
}
const std::error_category& http_category() {
    static const HttpCategory category;
    return category;
}

// A failure of the socket, the TLS layer or the HTTP exchange while a request is under way:
// the one kind of failure after which a reused connection is worth a second attempt.
class ConnectionFailure : public std::system_error {
public:
    using std::system_error::system_error;
};

// The failure OpenSSL just reported, from its error queue, else errno, else an early close.
std::error_code last_tls_failure(int saved_errno) {
    // The newest entry is taken and the queue then emptied, because SSL_get_error consults this
    // per-thread queue and would blame a later call for what is left in it. Callers pass the errno
    // they saved right after the failing call, or 0 when errno says nothing.
    const unsigned long packed = ERR_peek_last_error();
    ERR_clear_error();
    if (packed != 0) {
        // OpenSSL can pack an errno value into its queue; its reason part is then the errno, which
        // the system category describes better.
        if (ERR_SYSTEM_ERROR(packed)) {
            return {static_cast<int>(ERR_GET_REASON(packed)), std::system_category()};
        }
        // The mask makes the code fit an int. The bit it drops is the system-error flag, already
        // handled above.
        return {static_cast<int>(packed & INT_MAX), tls_category()};
    }
    if (saved_errno != 0) return {saved_errno, std::system_category()};
    return std::make_error_code(std::errc::connection_aborted);
}

// ---------------------------------------------------------------------------------------------
// Socket plumbing.

class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        // Without this test a self-move would close the descriptor it is meant to keep.
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
};

// Waits until `fd` is ready for `events`; every wait gets the whole time-out afresh.
std::error_code wait_for(int fd, short events, Millis timeout) {
    // The deadline is fixed before the loop, so a signal that interrupts poll does not lengthen
    // the wait.
    const auto deadline = Clock::now() + timeout;
    for (int interruptions = 0;; ++interruptions) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        pollfd entry{fd, events, 0};
        // A negative time-out would make poll wait without end, hence the floor of 0 once the
        // deadline has passed.
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::max<Millis::rep>(left.count(), 0)));
        // Ready includes an error or hang-up on the descriptor; the socket call that follows is
        // what reports it.
        if (ready > 0) return {};
        if (ready == 0) return std::make_error_code(std::errc::timed_out);
        // A very long run of interruptions ends with EINTR being returned instead of looping on.
        if (errno != EINTR || interruptions > 1000) return {errno, std::system_category()};
    }
}

// Runs before connect: a non-blocking socket makes connect return at once, so that wait_for can
// bound it. Close-on-exec keeps the descriptor out of programs the process starts. The existing
// status flags are read first so that they are kept.
std::error_code prepare_socket(int fd) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
        ::fcntl(fd, F_SETFD, FD_CLOEXEC) < 0) {
        return {errno, std::system_category()};
    }
#ifdef SO_NOSIGPIPE
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
    return {};
}

// Tries the resolver's addresses in order and returns the first socket that connects; if none
// does, the last failure is thrown. Each address gets the whole time-out, so three silent ones at
// 10 seconds take 30. Name resolution comes before these waits and is not bounded by `timeout`.
UniqueFd connect_tcp(const std::string& host, std::uint16_t port, Millis timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const std::string where = host + ":" + service;
    // For EAI_SYSTEM the resolver's code says only that errno holds the reason, so errno is
    // reported in its place.
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        const std::error_code code = rc == EAI_SYSTEM
                                         ? std::error_code(errno, std::system_category())
                                         : std::error_code(rc, resolve_category());
        throw std::system_error(code, "resolving " + host);
    }
    // Owns the list for every way out of the function; the `ai` pointers below point into it.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    // Thrown as it stands only if the resolver returned an empty list.
    std::error_code last = std::make_error_code(std::errc::host_unreachable);
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        UniqueFd fd(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
        if (!fd) {
            last = {errno, std::system_category()};
            continue;
        }
        if (const auto ec = prepare_socket(fd.get())) {
            last = ec;
            continue;
        }
        std::error_code ec;
        if (::connect(fd.get(), ai->ai_addr, ai->ai_addrlen) != 0) {
            // EINPROGRESS is the normal answer of a non-blocking connect. An immediate success
            // skips this block and leaves `ec` empty.
            if (errno != EINPROGRESS) {
                last = {errno, std::system_category()};
                continue;
            }
            ec = wait_for(fd.get(), POLLOUT, timeout);
            if (!ec) {
                // Writable means that the attempt has ended, not that it succeeded; SO_ERROR holds
                // the outcome, with 0 for a connection.
                int so_error = 0;
                socklen_t length = sizeof so_error;
                if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &length) != 0) {
                    so_error = errno;
                }
                if (so_error != 0) ec = {so_error, std::system_category()};
            }
        }
        if (ec) {
            last = ec;
            continue;
        }
        // Requests are small and answered at once; Nagle would only delay them.
        const int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        return fd;
    }
    throw std::system_error(last, "connecting to " + where);
}

// A socket BIO that never raises SIGPIPE (a peer that closed a kept connection must come back
// as an error, not end the process) and that reports end of stream to OpenSSL.
struct SocketBioState {
    int fd = -1;
    // Set by bio_read when recv returns 0, and passed on by bio_ctrl when OpenSSL asks about the
    // end of the stream.
    bool eof = false;
};

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

int bio_write(BIO* bio, const char* data, int size) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    // A retry flag left by the previous call would make a hard failure look like a socket that is
    // merely not ready.
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(state->fd, data, static_cast<std::size_t>(size), kSendFlags);
    if (sent >= 0) return static_cast<int>(sent);
    // The retry flag is what SSL_get_error turns into SSL_ERROR_WANT_WRITE, and so what sends
    // Connection into wait instead of giving up.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

int bio_read(BIO* bio, char* data, int size) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(state->fd, data, static_cast<std::size_t>(size), 0);
    if (got > 0) return static_cast<int>(got);
    // The peer closed its side. No retry flag is set, since waiting would bring nothing more.
    if (got == 0) {
        state->eof = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        // Nothing is buffered at this level, so a flush has succeeded already. OpenSSL flushes
        // during the handshake and takes 0 for a failure.
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<SocketBioState*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    // OpenSSL refuses to read from or write to a BIO that is not marked as initialised.
    BIO_set_init(bio, 1);
    return 1;
}

BIO_METHOD* socket_bio_method() {
    // Built on first use, under the language's lock for local statics, then shared by all
    // connections and kept until the process ends.
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "ostrel socket");
        if (m != nullptr) {
            BIO_meth_set_write(m, bio_write);
            BIO_meth_set_read(m, bio_read);
            BIO_meth_set_ctrl(m, bio_ctrl);
            BIO_meth_set_create(m, bio_create);
        }
        return m;
    }();
    return method;
}

bool is_ip_literal(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

struct SslDeleter {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
};
struct X509Deleter {
    void operator()(X509* cert) const { X509_free(cert); }
};

// ---------------------------------------------------------------------------------------------
// One verified TLS connection. It is the stream Beast reads responses from and writes
// requests to; every wait on it is bounded by the time-out.

class Connection {
public:
    // Opens the TCP connection and completes the TLS handshake with `host` as server name,
    // verifying the peer as `context` says; throws std::system_error.
    Connection(const std::string& host, std::uint16_t port, SSL_CTX* context, Millis timeout)
        : timeout_(timeout), socket_(connect_tcp(host, port, timeout)) {
        // The socket is connected by now, as the initialiser list ran first. If anything from here
        // on throws, ~Connection does not run; the members free themselves and no closing alert is
        // sent.
        ssl_.reset(SSL_new(context));
        BIO* bio = ssl_ ? BIO_new(socket_bio_method()) : nullptr;
        if (bio == nullptr) throw std::system_error(last_tls_failure(0), "setting up TLS");
        // The BIO borrows the descriptor and the state. socket_ remains the owner, so freeing the
        // SSL object does not close the socket.
        bio_state_.fd = socket_.get();
        BIO_set_data(bio, &bio_state_);
        // Hands the BIO to the SSL object, which frees it. Passing the same BIO for both
        // directions uses up one reference, so there is nothing left to free here.
        SSL_set_bio(ssl_.get(), bio, bio);
        if (is_ip_literal(host)) {
            // A server name may not be an address; the certificate is checked against it instead.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
        } else {
            // The server name lets a server with several hosts choose its certificate; it checks
            // nothing by itself. The check is the name given to SSL_set1_host, which has to be in
            // place before the handshake, or a valid certificate for another host would be
            // accepted.
            SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
            // A wildcard has to be a whole label: "*" may match, "w*" may not.
            SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(ssl_.get(), host.c_str());
        }
        handshake(host);
    }

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Never fails. A connection that failed is dropped without a closing alert.
    void close() noexcept {
        // OpenSSL allows no shutdown after a fatal error, and before the handshake is complete
        // there is no session to close. On a second call ssl_ is null and the step is skipped.
        if (ssl_ && established_ && !broken_) {
            // One non-blocking attempt: a peer that cannot take the alert at once goes without.
            SSL_shutdown(ssl_.get());
        }
        // The SSL object goes first, since its BIO still refers to the descriptor. The queue is
        // cleared last because the shutdown attempt may leave an entry that belongs to no later
        // call.
        ssl_.reset();
        socket_.reset();
        ERR_clear_error();
    }

    // The certificate comes with its own reference, so it stays valid after the connection closes.
    // The result is null once closed.
    std::unique_ptr<X509, X509Deleter> leaf_certificate() const {
        return std::unique_ptr<X509, X509Deleter>(ssl_ ? SSL_get1_peer_certificate(ssl_.get())
                                                       : nullptr);
    }

    // Whether another request may be sent: false once closed, and while a response is
    // unread or after one that ended the connection.
    bool fit() const { return ssl_ != nullptr && fit_; }
    void set_fit(bool fit) { fit_ = fit; }

    beast::flat_buffer& buffer() { return buffer_; }

    // The stream failure behind the last error code handed to Beast, if any.
    const std::error_code& failure() const { return failure_; }
    const std::string& failure_what() const { return failure_what_; }
    void clear_failure() {
        failure_.clear();
        failure_what_.clear();
    }

    // Beast's synchronous stream interface.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, beast::error_code& ec) {
        // Fills the first buffer that has room and returns. A short read is allowed by the stream
        // contract, and Beast calls again for more. If all buffers are empty, the result is 0
        // without an error and the socket is not touched.
        for (auto it = net::buffer_sequence_begin(buffers); it != net::buffer_sequence_end(buffers);
             ++it) {
            const net::mutable_buffer piece(*it);
            if (piece.size() != 0) return read_bytes(piece.data(), piece.size(), ec);
        }
        ec = {};
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, beast::error_code& ec) {
        // May take less than it was given; Beast's write loop sends the rest. 20000 bytes would go
        // as 16384 and then 3616.
        const std::size_t size = std::min(net::buffer_size(buffers), kMaxGather);
        if (size == 0) {
            ec = {};
            return 0;
        }
        char gathered[kMaxGather];
        net::buffer_copy(net::buffer(gathered, size), buffers);
        return write_bytes(gathered, size, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        beast::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw beast::system_error(ec);
        return n;
    }

private:
    void handshake(const std::string& host) {
        for (int round = 0;; ++round) {
            // SSL_get_error reads the thread's error queue, so an old entry could turn a plain
            // "not ready yet" into a failure. errno is zeroed for the same reason: a value found
            // afterwards belongs to this call.
            ERR_clear_error();
            errno = 0;
            const int result = SSL_connect(ssl_.get());
            if (result == 1) break;
            // Saved at once, before another library call can overwrite it.
            const int saved_errno = errno;
            const int kind = SSL_get_error(ssl_.get(), result);
            // TLS may need either direction at any step, so the awaited event follows from what
            // OpenSSL asks for, not from the operation in hand. The call is then simply repeated.
            if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                if (const auto ec = wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                    broken_ = true;
                    throw std::system_error(ec, "TLS handshake with " + host);
                }
                continue;
            }
            broken_ = true;
            std::string what = "TLS handshake with " + host;
            // The queue would say only that verification failed; this result tells why, for
            // example an expired certificate or a host name that does not match.
            const long verify = SSL_get_verify_result(ssl_.get());
            if (verify != X509_V_OK) {
                what += ": certificate verification failed: ";
                what += X509_verify_cert_error_string(verify);
            }
            throw std::system_error(last_tls_failure(saved_errno), what);
        }
        established_ = true;
    }

    std::error_code wait(short events) const { return wait_for(socket_.get(), events, timeout_); }

    // Beast can carry only its own error_code, so the real cause is put aside in failure_ and
    // Beast gets connection_aborted as a marker. throw_connection_failure picks the cause up
    // again. The 0 is the byte count, which lets callers return the result directly.
    std::size_t fail(beast::error_code& ec, std::error_code cause, std::string what) {
        failure_ = cause;
        failure_what_ = std::move(what);
        ec = net::error::connection_aborted;
        return 0;
    }

    std::size_t read_bytes(void* data, std::size_t size, beast::error_code& ec) {
        ec = {};
        if (!ssl_) return fail(ec, std::make_error_code(std::errc::not_connected), "reading");
        // SSL_read takes an int, so a larger buffer is filled only in part.
        const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
        for (;;) {
            ERR_clear_error();
            errno = 0;
            const int got = SSL_read(ssl_.get(), data, want);
            if (got > 0) return static_cast<std::size_t>(got);
            const int saved_errno = errno;
            const int kind = SSL_get_error(ssl_.get(), got);
            if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                if (const auto waited = wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                    broken_ = true;
                    return fail(ec, waited, "waiting for the server");
                }
                continue;
            }
            // The peer sent its closing alert, which is an orderly end. broken_ stays false, so
            // close may still send ours.
            if (kind == SSL_ERROR_ZERO_RETURN) {
                ec = net::error::eof;
                return 0;
            }
            broken_ = true;
            // Read before anything clears the queue; both the test below and last_tls_failure
            // depend on it.
            const unsigned long queued = ERR_peek_last_error();
            // OpenSSL can report a missing closing alert in two ways: as a system-call failure
            // with neither a queued error nor an errno, or as a protocol error with its own reason
            // code. broken_ is already set, so no alert will be sent in reply.
            const bool unexpected_eof =
                (kind == SSL_ERROR_SYSCALL && queued == 0 && saved_errno == 0) ||
                (kind == SSL_ERROR_SSL &&
                 ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
            if (unexpected_eof) {
                // A close without the closing alert ends the stream all the same; the framing
                // tells a cut body apart, and callers check size and digest anyway.
                ERR_clear_error();
                ec = net::error::eof;
                return 0;
            }
            return fail(ec, last_tls_failure(saved_errno), "reading from the server");
        }
    }

    std::size_t write_bytes(const void* data, std::size_t size, beast::error_code& ec) {
        ec = {};
        if (!ssl_) return fail(ec, std::make_error_code(std::errc::not_connected), "sending");
        for (;;) {
            ERR_clear_error();
            errno = 0;
            // A repeated SSL_write must present the same data again. That holds because the loop
            // passes the same arguments and write_some's buffer lives until this returns. The cast
            // cannot overflow, as write_some caps the size at kMaxGather.
            const int sent = SSL_write(ssl_.get(), data, static_cast<int>(size));
            if (sent > 0) return static_cast<std::size_t>(sent);
            const int saved_errno = errno;
            const int kind = SSL_get_error(ssl_.get(), sent);
            if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
                if (const auto waited = wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                    broken_ = true;
                    return fail(ec, waited, "waiting to send");
                }
                continue;
            }
            broken_ = true;
            return fail(ec, last_tls_failure(saved_errno), "sending to the server");
        }
    }

    Millis timeout_;
    // Declared before ssl_, so it is destroyed after it. When the constructor throws, the
    // descriptor and the BIO's state are still there while the SSL object is being freed.
    UniqueFd socket_;
    SocketBioState bio_state_;  // outlives ssl_, whose BIO points at it
    std::unique_ptr<SSL, SslDeleter> ssl_;
    bool established_ = false;
    bool broken_ = false;
    bool fit_ = true;
    // Beast may read past the end of one message; the surplus stays here, so all reads on this
    // connection have to go through the same buffer.
    beast::flat_buffer buffer_;
    std::error_code failure_;
    std::string failure_what_;
};

// Picks the most exact cause there is: first the one the stream put aside, then Beast's HTTP
// framing error, then a general I/O error with Beast's text attached.
[[noreturn]] void throw_connection_failure(const Connection& conn, const beast::error_code& ec,
                                           const std::string& during) {
    if (conn.failure())
        throw ConnectionFailure(conn.failure(), during + ": " + conn.failure_what());
    // The number has a meaning for http_category only if it comes from Beast's HTTP category, so
    // the categories are compared, not the values.
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        throw ConnectionFailure(std::error_code(ec.value(), http_category()), during);
    }
    throw ConnectionFailure(std::make_error_code(std::errc::io_error),
                            during + ": " + ec.message());
}

// Sends one request and reads its whole response. The connection becomes fit again only at the end
// of the body, so any throw on the way leaves it unfit. Trouble with the exchange is a
// ConnectionFailure; a refusal of what the server answered is an UpdateError, which fetch lets
// through without another attempt.
std::string get(Connection& conn, const detail::Address& address, std::uint64_t max_bytes) {
    // This is how a connection left unfit by an earlier UpdateError, or closed for a change of
    // host, gets replaced: fetch sees a ConnectionFailure on a reused connection, drops it and
    // opens a new one.
    if (!conn.fit()) {
        throw ConnectionFailure(std::make_error_code(std::errc::not_connected),
                                "the connection cannot carry another request");
    }
    // Unfit until this response has been read to its end.
    conn.set_fit(false);
    // A cause left from an earlier exchange would otherwise be reported for the next failure.
    conn.clear_failure();
    beast::error_code ec;

    // 11 stands for HTTP/1.1, where a connection stays open unless one side says otherwise.
    http::request<http::empty_body> request{http::verb::get, address.target, 11};
    request.set(http::field::host, address.host_header);
    // Nothing here decompresses, so the body must arrive as the file's own bytes; max_bytes is
    // counted in those too.
    request.set(http::field::accept_encoding, "identity");
    http::write(conn, request, ec);
    if (ec) throw_connection_failure(conn, ec, "sending the request");

    // Interim 1xx heads are not the answer; the final head follows them on the stream, and
    // taking an interim one as the response would leave it to be misread by the next request.
    std::unique_ptr<http::response_parser<http::buffer_body>> head;
    for (int interim = 0;; ++interim) {
        // A Beast parser handles a single message, so each head needs a new one. The one that
        // holds the final head goes on to read the body.
        head = std::make_unique<http::response_parser<http::buffer_body>>();
        // The cap is ours, tested after each piece; an announced length is not looked at.
        // (This Beast compares a disabled limit as smaller than any length, hence the most.)
        head->body_limit(std::numeric_limits<std::uint64_t>::max());
        head->header_limit(kHeadLimit);
        http::read_header(conn, conn.buffer(), *head, ec);
        if (ec) throw_connection_failure(conn, ec, "reading the response head");
        if (head->get().result_int() >= 200) break;
        // Eight interim heads are tolerated; a ninth ends the exchange.
        if (interim == kMaxInterimHeads) {
            throw ConnectionFailure(std::make_error_code(std::errc::protocol_error),
                                    "the server sent no final response");
        }
    }
    auto& parser = *head;
    const unsigned status = parser.get().result_int();
    // The body of such an answer is left unread, so the connection stays unfit and the next fetch
    // replaces it.
    if (status >= 400) throw UpdateError("the update server returned " + std::to_string(status));

    std::vector<std::string> pieces;
    std::uint64_t total = 0;
    const auto piece = std::make_unique<char[]>(kPieceBytes);
    // A response without a body is done straight after its head; the loop is skipped and the
    // result is an empty string.
    while (!parser.is_done()) {
        auto& body = parser.get().body();
        // Beast lowers `size` and moves `data` as it fills the buffer, so both are set again for
        // each piece.
        body.data = piece.get();
        body.size = kPieceBytes;
        http::read(conn, conn.buffer(), parser, ec);
        // need_buffer says that the piece is full, which is the normal way for a round to end
        // before the body does.
        if (ec == http::error::need_buffer) ec = {};
        if (ec) throw_connection_failure(conn, ec, "reading the response body");
        // `body.size` is now the room left over: with 5536 of 65536 unused, 60000 bytes arrived.
        const std::size_t got = kPieceBytes - body.size;
        total += got;
        // Tested before the piece is stored, so at most one piece beyond the limit is ever in
        // memory. A body of exactly max_bytes passes.
        if (total > max_bytes) {
            throw UpdateError("an update file exceeded the size limit and was rejected");
        }
        if (got != 0) pieces.emplace_back(piece.get(), got);
    }
    // False when the server announced a close or when the end of the stream marked the end of the
    // body.
    conn.set_fit(parser.keep_alive());

    // A body that fitted in one piece is moved out without a second copy. Larger ones are joined
    // into space reserved for the exact total.
    if (pieces.size() == 1) return std::move(pieces.front());
    std::string joined;
    joined.reserve(total);
    for (const std::string& p : pieces) joined += p;
    return joined;
}

// Called for each new connection when the options bring no context. The SSL object holds its own
// reference, so the context may be released once the connection is made.
std::shared_ptr<SSL_CTX> make_default_context() {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) throw std::system_error(last_tls_failure(0), "making a TLS client context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // A TLS client in OpenSSL does not insist on a valid chain by default; this makes the
    // handshake itself fail on a bad one.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Reads SSL_CERT_FILE now, which is why the trust store is settled first. A store that
    // cannot be loaded shows up as a verification failure of the handshake.
    SSL_CTX_set_default_verify_paths(context.get());
    // The result of loading the store is not looked at, so its errors are removed before they can
    // be taken for those of the handshake.
    ERR_clear_error();
    return context;
}

// ---------------------------------------------------------------------------------------------
// Per-thread connection slots. Each thread keeps a table of slots keyed by download function;
// each download function keeps weak references to its slots so that its destruction closes
// every thread's connection. A slot's mutex makes the two ways a slot can end (its thread
// exits, its download function is destroyed) safe against each other; otherwise only its own
// thread touches it, so the lock is never contended.

struct Slot {
    std::mutex mutex;
    // Null when the slot holds no connection. `host` and `port` say what a connection was opened
    // for and mean something only while there is one.
    std::unique_ptr<Connection> conn;
    std::string host;
    std::uint16_t port = 0;
    // Atomic because ThreadSlots::add reads it without taking the slot's mutex.
    std::atomic<bool> orphaned{false};
};

class ThreadSlots {
public:
    ThreadSlots() = default;
    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;
    // Runs at thread exit. The lock is needed because a FetchState may be closing the same slot
    // from another thread at that moment.
    ~ThreadSlots() {
        for (auto& [id, slot] : slots_) {
            const std::lock_guard lock(slot->mutex);
            slot->conn.reset();
        }
    }

    std::shared_ptr<Slot> find(std::uint64_t id) const {
        const auto it = slots_.find(id);
        return it == slots_.end() ? nullptr : it->second;
    }

    // Call it only after find returned null: emplace keeps an existing entry, and the new slot
    // would then be missing from the table. Slots whose FetchState is gone are dropped first, so a
    // long-lived thread does not collect them.
    std::shared_ptr<Slot> add(std::uint64_t id) {
        std::erase_if(slots_, [](const auto& entry) { return entry.second->orphaned.load(); });
        auto slot = std::make_shared<Slot>();
        slots_.emplace(id, slot);
        return slot;
    }

private:
    std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> slots_;
};

ThreadSlots& this_thread_slots() {
    thread_local ThreadSlots slots;
    return slots;
}

// Slots are keyed by a running number and not by the object's address, because a later FetchState
// could be given the same address and would then find a dead one's slot.
std::atomic<std::uint64_t> next_fetcher_id{1};

// The pins and options are fixed at construction, so threads read them without a lock; mutex_
// guards only slots_.
class FetchState {
public:
    FetchState(std::set<std::string> pins, FetchOptions options)
        : id_(next_fetcher_id.fetch_add(1)), pins_(std::move(pins)), options_(std::move(options)) {}
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    // Holds mutex_ while it takes each slot's mutex. No other method here takes the two the other
    // way round, and code that did so could deadlock. A weak reference that cannot be locked
    // belongs to a thread that has exited and closed its own connection.
    ~FetchState() {
        const std::lock_guard lock(mutex_);
        for (const std::weak_ptr<Slot>& weak : slots_) {
            if (const auto slot = weak.lock()) {
                const std::lock_guard slot_lock(slot->mutex);
                slot->conn.reset();
                slot->orphaned = true;
            }
        }
    }

    std::string fetch(std::string_view url) {
        // Parsed first, so a bad address throws before the kept connection is touched.
        const detail::Address address = detail::parse_address(url);
        const std::shared_ptr<Slot> slot = this_thread_slot();
        const std::lock_guard lock(slot->mutex);

        Connection* in_hand = nullptr;
        if (slot->conn) {
            if (slot->host == address.host && slot->port == address.port) {
                in_hand = slot->conn.get();
            } else {
                // Kept, closed, under its old key until a new connection replaces it.
                slot->conn->close();
            }
        }
        // If the server has dropped a kept connection, attempt 0 fails and attempt 1 runs on a new
        // one. Without a kept connection attempt 0 is already fresh, and its failure is final.
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = in_hand != nullptr;
            if (!reused) {
                // A failed connect is final, on either attempt.
                slot->conn = connect(address.host, address.port);
                // Stored only after connect has returned, so the key describes the connection
                // actually in the slot even when connect throws. Asking for the old host again
                // then finds the closed connection, which get refuses as unfit, and so leads to a
                // new one.
                slot->host = address.host;
                slot->port = address.port;
                in_hand = slot->conn.get();
            }
            try {
                // The slot's mutex stays locked for the whole download.
                return get(*in_hand, address, options_.max_bytes);
            } catch (const ConnectionFailure&) {
                slot->conn.reset();
                in_hand = nullptr;
                // Only a kept connection earns a second attempt; the second is never one.
                if (!reused) throw_with_cause("the update server closed the connection");
            }
        }
        throw std::logic_error("unreachable: the second attempt is always on a fresh connection");
    }

    // Affects only the calling thread's connection. The empty slot stays in both lists, and the
    // next fetch on this thread fills it again.
    void close() noexcept {
        try {
            if (const auto slot = this_thread_slots().find(id_)) {
                const std::lock_guard lock(slot->mutex);
                slot->conn.reset();
            }
        } catch (...) {
            // Closing never fails.
        }
    }

private:
    // A new slot goes into the thread's table, which owns it, and into slots_, which only observes
    // it. mutex_ is released on return, before fetch takes the slot's mutex, which keeps the lock
    // order of the destructor.
    std::shared_ptr<Slot> this_thread_slot() {
        ThreadSlots& table = this_thread_slots();
        if (auto slot = table.find(id_)) return slot;
        auto slot = table.add(id_);
        const std::lock_guard lock(mutex_);
        // Expired entries belong to threads that have exited; without this, slots_ would grow with
        // each short-lived thread.
        std::erase_if(slots_, [](const std::weak_ptr<Slot>& weak) { return weak.expired(); });
        slots_.push_back(slot);
        return slot;
    }

    std::unique_ptr<Connection> connect(const std::string& host, std::uint16_t port) const {
        // Has to come before make_default_context, which loads the certificate paths. It stands
        // outside the try, so what it throws is not reworded as a connection failure.
        ensure_trust_store();
        std::unique_ptr<Connection> conn;
        try {
            const std::shared_ptr<SSL_CTX> context =
                options_.context ? options_.context : make_default_context();
            // Not a system_error, so it passes the catch below and reaches the caller unchanged.
            if (host.empty()) throw std::invalid_argument("the download address has no host");
            conn = std::make_unique<Connection>(host, port, context.get(), options_.timeout);
        } catch (const std::system_error&) {
            throw_with_cause("couldn't reach the update server securely");
        }
        // Pinning comes on top of the ordinary verification and happens before any request is
        // sent. An empty set turns it off. When the check throws, the connection is destroyed here
        // and never reaches the slot.
        if (!pins_.empty()) check_pin(*conn);
        return conn;
    }

    // The pin is a hash of the public key, not of the certificate, so a renewed certificate with
    // the same key still matches. Pins are compared as text and therefore have to be lowercase
    // hexadecimal.
    void check_pin(Connection& conn) const {
        const auto leaf = conn.leaf_certificate();
        std::string der;
        if (leaf) {
            // A null output pointer makes OpenSSL allocate the encoding, which OPENSSL_free then
            // has to release; freeing null is harmless.
            unsigned char* out = nullptr;
            const int length = i2d_X509(leaf.get(), &out);
            if (length > 0) der.assign(reinterpret_cast<const char*>(out), length);
            OPENSSL_free(out);
        }
        // A missing certificate, or one that cannot be encoded, is refused like a wrong key.
        if (der.empty() || !pins_.contains(detail::spki_sha256(der))) {
            conn.close();
            throw UpdateError("the update server's certificate is not one Ostrel pinned");
        }
    }

    const std::uint64_t id_;
    const std::set<std::string> pins_;
    const FetchOptions options_;
    std::mutex mutex_;
    std::vector<std::weak_ptr<Slot>> slots_;
};

// ---------------------------------------------------------------------------------------------
// Address helpers.

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_control_or_space(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// Strict, with a bare nullopt for any malformed input, since wire_host has one message for all of
// them.
std::optional<std::u32string> decode_utf8(std::string_view bytes) {
    std::u32string out;
    for (std::size_t i = 0; i < bytes.size();) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        int extra = 0;
        char32_t value = 0;
        if (lead < 0x80) {
            value = lead;
        } else if (lead >= 0xc2 && lead <= 0xdf) {
            extra = 1;
            value = lead & 0x1f;
        } else if (lead >= 0xe0 && lead <= 0xef) {
            extra = 2;
            value = lead & 0x0f;
        } else if (lead >= 0xf0 && lead <= 0xf4) {
            extra = 3;
            value = lead & 0x07;
        } else {
            return std::nullopt;
        }
        // The last byte of the sequence has to be inside the text: a three-byte lead at index 3 of
        // 5 would need index 5 and is refused.
        if (i + static_cast<std::size_t>(extra) >= bytes.size() && extra != 0) return std::nullopt;
        for (int k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xc0) != 0x80) return std::nullopt;
            value = (value << 6) | (next & 0x3f);
        }
        // Two-byte overlong forms need no test, because the leads C0 and C1 were refused above.
        const bool overlong = (extra == 2 && value < 0x800) || (extra == 3 && value < 0x10000);
        if (overlong || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
            return std::nullopt;
        }
        out.push_back(value);
        i += static_cast<std::size_t>(extra) + 1;
    }
    return out;
}

// RFC 3492 Punycode of one label.
std::string punycode(const std::u32string& input) {
    constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    // Digits 0 to 25 are "a" to "z", and 26 to 35 are "0" to "9".
    const auto digit = [](std::uint64_t d) {
        return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
    };
    // Sets the bias for the next number from the size of the last one, so that typical numbers
    // take few digits. The first delta is usually far larger than those that follow and is damped
    // harder.
    const auto adapt = [&](std::uint64_t delta, std::uint64_t points, bool first) {
        delta = first ? delta / damp : delta / 2;
        delta += delta / points;
        std::uint64_t k = 0;
        while (delta > ((base - tmin) * tmax) / 2) {
            delta /= base - tmin;
            k += base;
        }
        return k + (base - tmin + 1) * delta / (delta + skew);
    };
    // The ASCII characters come first, in order, then a "-" if there were any. The rest is a list
    // of numbers that say where to insert which code point: "bücher" gives "bcher-kva".
    std::string out;
    for (const char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const std::uint64_t basic = out.size();
    std::uint64_t handled = basic;
    if (basic > 0) out.push_back('-');
    std::uint64_t n = 128, bias = 72, delta = 0;
    while (handled < input.size()) {
        // Code points are handled in increasing order, so this finds the smallest one not yet
        // done. There is one, because `handled` is still below the input's length.
        std::uint64_t m = UINT64_MAX;
        for (const char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        // Each code point value passed over stands for handled + 1 possible insertion places. For
        // "bücher", (252 - 128) * 6 = 744, and the "b" before the "ü" makes it 745.
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            if (c < n) ++delta;
            if (c != n) continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = base;; k += base) {
                // The threshold t decides whether a digit is the last one. With 745 and bias 72: t
                // = 1 gives digit 10, "k", and leaves 21; t = 1 gives 21, "v", and leaves 0; t =
                // 26 is more than 0, so the final digit is 0, "a".
                const std::uint64_t t = k <= bias ? tmin : (k >= bias + tmax ? tmax : k - bias);
                if (q < t) break;
                out.push_back(digit(t + (q - t) % (base - t)));
                q = (q - t) / (base - t);
            }
            out.push_back(digit(q));
            bias = adapt(delta, handled + 1, handled == basic);
            delta = 0;
            ++handled;
        }
        ++delta;
        ++n;
    }
    return out;
}

// The host as it goes on the wire: ASCII lower case, each label outside ASCII in its IDNA form.
std::string wire_host(std::string_view host) {
    std::string out;
    std::size_t start = 0;
    for (;;) {
        // Works label by label, so only labels with bytes outside ASCII are converted:
        // "bücher.example" becomes "xn--bcher-kva.example". Empty labels and a trailing dot are
        // kept.
        const std::size_t dot = host.find('.', start);
        const std::string_view label =
            host.substr(start, dot == std::string_view::npos ? dot : dot - start);
        std::string lowered;
        for (const char c : label) lowered.push_back(ascii_lower(c));
        const bool ascii = std::all_of(lowered.begin(), lowered.end(),
                                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
        if (ascii) {
            out += lowered;
        } else {
            const auto decoded = decode_utf8(lowered);
            if (!decoded)
                throw std::invalid_argument("the download address has a malformed host name");
            out += "xn--" + punycode(*decoded);
        }
        if (dot == std::string_view::npos) break;
        out.push_back('.');
        start = dot + 1;
    }
    return out;
}

}  // namespace

Fetcher make_fetcher(std::set<std::string> pins, FetchOptions options) {
    // Both callables share this state. When the last copy of them is gone, ~FetchState runs and
    // closes the connections of all threads.
    auto state = std::make_shared<FetchState>(std::move(pins), std::move(options));
    return Fetcher{
        [state](std::string_view url) { return state->fetch(url); },
        [state] { state->close(); },
    };
}

namespace detail {

Address parse_address(std::string_view url) {
    std::string scheme;
    std::string_view rest = url;
    // Text before a colon counts as a scheme only if it starts with a letter and consists of
    // scheme characters. Otherwise `scheme` stays empty and the https test below refuses the
    // address.
    if (const std::size_t colon = url.find(':');
        colon != std::string_view::npos && colon > 0 && is_alpha(url[0]) &&
        std::all_of(url.begin(), url.begin() + static_cast<std::ptrdiff_t>(colon),
                    is_scheme_char)) {
        for (const char c : url.substr(0, colon)) scheme.push_back(ascii_lower(c));
        rest = url.substr(colon + 1);
    }
    std::string_view authority;
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        if (open != close)
            throw std::invalid_argument("the download address has unbalanced brackets");
    }
    // A fragment is never sent to a server. It is cut before the query is looked for, so a "?"
    // inside the fragment does not count as one.
    if (const std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
        rest = rest.substr(0, hash);
    }
    std::string_view path = rest;
    std::string_view query;
    if (const std::size_t mark = rest.find('?'); mark != std::string_view::npos) {
        path = rest.substr(0, mark);
        query = rest.substr(mark + 1);
    }
    if (scheme != "https") throw UpdateError("updates must be downloaded over https");

    std::string_view host_info = authority;
    // User information before the last "@" is dropped and not sent.
    if (const std::size_t at = host_info.rfind('@'); at != std::string_view::npos) {
        host_info = host_info.substr(at + 1);
    }
    std::string_view host;
    std::string_view port_text;
    bool bracketed = false;
    // An IPv6 literal contains colons itself, so with brackets the port is looked for only after
    // the closing one.
    if (const std::size_t open = host_info.find('['); open != std::string_view::npos) {
        bracketed = true;
        const std::string_view inside = host_info.substr(open + 1);
        const std::size_t close = inside.find(']');
        host = inside.substr(0, close);
        const std::string_view after =
            close == std::string_view::npos ? std::string_view() : inside.substr(close + 1);
        if (const std::size_t colon = after.find(':'); colon != std::string_view::npos) {
            port_text = after.substr(colon + 1);
        }
    } else {
        const std::size_t colon = host_info.find(':');
        host = host_info.substr(0, colon);
        if (colon != std::string_view::npos) port_text = host_info.substr(colon + 1);
    }

    Address address;
    address.port = 443;
    // A port that is missing, empty or 0 leaves 443 in place. Otherwise the whole text has to be
    // digits with a value up to 65535; 65536 is refused.
    if (!port_text.empty()) {
        unsigned long value = 0;
        const bool digits = std::all_of(port_text.begin(), port_text.end(),
                                        [](char c) { return c >= '0' && c <= '9'; });
        const auto [end, ec] =
            std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
        if (!digits || ec != std::errc() || end != port_text.data() + port_text.size() ||
            value > 65535) {
            throw std::invalid_argument("the download address has an invalid port");
        }
        if (value != 0) address.port = static_cast<std::uint16_t>(value);
    }

    if (std::any_of(host.begin(), host.end(),
                    [](char c) { return is_control_or_space(static_cast<unsigned char>(c)); })) {
        throw std::invalid_argument("the download address has a malformed host name");
    }
    if (bracketed) {
        // inet_pton does not accept a zone suffix, so only the part before "%" is checked, while
        // the host keeps all of it.
        const std::string literal(host.substr(0, host.find('%')));
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, literal.c_str(), &parsed) != 1) {
            throw std::invalid_argument("the download address has a malformed IPv6 literal");
        }
        for (const char c : host) address.host.push_back(ascii_lower(c));
    } else {
        address.host = wire_host(host);
    }

    // A request line needs a target, so an empty path becomes "/". A "?" with nothing after it is
    // dropped.
    address.target = path.empty() ? std::string("/") : std::string(path);
    if (!query.empty()) {
        address.target += '?';
        address.target += query;
    }
    // A space would end the target early and a line break the request line itself. Bytes outside
    // ASCII are refused too, so the caller has to percent-encode them.
    if (std::any_of(address.target.begin(), address.target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return is_control_or_space(u) || u >= 0x80;
        })) {
        throw std::invalid_argument("the download address cannot be sent on a request line");
    }

    // The host is stored without brackets, as the resolver needs it. Only an IPv6 literal can
    // contain a colon, so that is the sign to put them back for the header.
    address.host_header =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    // The port is left out when it is the default for https; for 8443 the header ends in ":8443".
    if (address.port != 443) address.host_header += ":" + std::to_string(address.port);
    return address;
}

std::string spki_sha256(std::string_view cert_der) {
    // d2i_X509 moves the pointer it is given past what it read, so it gets this local one.
    const auto* in = reinterpret_cast<const unsigned char*>(cert_der.data());
    const std::unique_ptr<X509, X509Deleter> cert(
        d2i_X509(nullptr, &in, static_cast<long>(cert_der.size())));
    ERR_clear_error();
    if (!cert) throw std::invalid_argument("the server's certificate could not be parsed");
    unsigned char* spki = nullptr;
    // Encodes the complete SubjectPublicKeyInfo, algorithm identifier included, so a pin has to be
    // computed over that structure and not over the bare key bits.
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (length <= 0) {
        ERR_clear_error();
        throw std::invalid_argument("the server's certificate has no readable public key");
    }
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_length = 0;
    const int ok = EVP_Digest(spki, static_cast<std::size_t>(length), digest, &digest_length,
                              EVP_sha256(), nullptr);
    // Released before the result is tested, so the throw below leaks nothing.
    OPENSSL_free(spki);
    if (ok != 1) throw std::runtime_error("SHA-256 is unavailable");
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(digest_length * 2);
    // The 32 bytes of the digest become 64 characters, high half first.
    for (unsigned int i = 0; i < digest_length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0f]);
    }
    return hex;
}

}  // namespace detail
}  // namespace updater
