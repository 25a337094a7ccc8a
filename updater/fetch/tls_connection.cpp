/*
 * Opens a verified TLS connection over a non-blocking socket and moves bytes through it for Beast.
 * The constructor resolves and connects, puts a custom BIO between OpenSSL and the socket, sets
 * the identity to check and runs the handshake. After that, reads and writes call OpenSSL and poll
 * the socket whenever it asks to wait, so the time-out is kept by poll alone. A failure is stored
 * in full on the connection while Beast sees only a generic code, and throw_failure joins the two
 * again. OpenSSL's error queue belongs to the thread, not the connection, so it is cleared around
 * the calls that depend on it.
 */
#include "updater/fetch/tls_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <climits>
#include <stdexcept>

#include "updater/common/digest.h"

namespace updater::fetch::detail {

using common::sha256_bytes;
using common::UniqueFd;
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::milliseconds;

// ---------------------------------------------------------------------------------------------
// Error categories. Causes are std::system_error throughout; these give TLS, name resolution
// and HTTP framing failures readable messages.

class TlsCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "tls"; }
    // The value is a packed OpenSSL error code, as last_tls_failure stores it; the text is cut to
    // fit the buffer and stays terminated.
    std::string message(int value) const override {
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

// Carries Beast's HTTP error numbers inside a std::error_code. The number is turned back into
// Beast's own code to borrow its text.
class HttpCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "http"; }
    std::string message(int value) const override {
        return http::make_error_code(static_cast<http::error>(value)).message();
    }
};

// An error_code keeps a pointer to its category and compares categories by address, so there has
// to be a single object that outlives every code made from it. The two functions below follow the
// same pattern.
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

// The failure OpenSSL just reported, from its error queue, else errno, else an early close.
std::error_code last_tls_failure(int saved_errno) {
    // Takes the newest entry and then empties the queue, so that this failure cannot be blamed on
    // a later call.
    const unsigned long packed = ERR_peek_last_error();
    ERR_clear_error();
    if (packed != 0) {
        // OpenSSL can wrap an errno value in its own code. Unwrapping it gives the ordinary system
        // message instead of a TLS one.
        if (ERR_SYSTEM_ERROR(packed)) {
            return {static_cast<int>(ERR_GET_REASON(packed)), std::system_category()};
        }
        // The mask keeps the code within the range of an int; the one flag above that range marks
        // system errors, which were dealt with just before.
        return {static_cast<int>(packed & INT_MAX), tls_category()};
    }
    if (saved_errno != 0) return {saved_errno, std::system_category()};
    return std::make_error_code(std::errc::connection_aborted);
}

// ---------------------------------------------------------------------------------------------
// Socket plumbing.

// Waits until `fd` is ready for `events`; every wait gets the whole time-out afresh.
std::error_code wait_for(int fd, short events, Millis timeout) {
    // A fixed deadline keeps signals from stretching the wait: with 5 seconds allowed and an
    // interruption after 2, the next poll gets about 3.
    const auto deadline = Clock::now() + timeout;
    for (int interruptions = 0;; ++interruptions) {
        const auto left = std::chrono::duration_cast<Millis>(deadline - Clock::now());
        pollfd entry{fd, events, 0};
        // The remainder is held at zero or more, because poll takes a negative time-out as a wait
        // without end.
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::max<Millis::rep>(left.count(), 0)));
        // Ready can also mean an error or a hang-up on the socket; the call the caller makes next
        // is what reports it.
        if (ready > 0) return {};
        if (ready == 0) return std::make_error_code(std::errc::timed_out);
        if (errno != EINTR || interruptions > 1000) return {errno, std::system_category()};
    }
}

// Non-blocking mode lets wait_for bound each operation, since a blocking call could outlast the
// time-out. The close-on-exec flag keeps child programs from inheriting the connection.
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

// Tries the resolved addresses in the order given and returns the first socket that connects. The
// time-out applies to each address separately, so three silent ones at 30 seconds each can take 90
// seconds. If none connects, the error thrown is that of the last one tried.
UniqueFd connect_tcp(const std::string& host, std::uint16_t port, Millis timeout) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    const std::string where = host + ":" + service;
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // EAI_SYSTEM only says that the reason is in errno; other results are resolver codes with
        // messages of their own.
        const std::error_code code = rc == EAI_SYSTEM
                                         ? std::error_code(errno, std::system_category())
                                         : std::error_code(rc, resolve_category());
        throw std::system_error(code, "resolving " + host);
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    // This starting value is thrown only if the loop has no address to try.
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
            // On a non-blocking socket this error means the connect is under way, not that it
            // failed.
            if (errno != EINPROGRESS) {
                last = {errno, std::system_category()};
                continue;
            }
            ec = wait_for(fd.get(), POLLOUT, timeout);
            // Becoming writable only says that the attempt has ended. SO_ERROR tells how: zero for
            // connected, otherwise the reason, such as a refused connection.
            if (!ec) {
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

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
// Without the send flag, suppression rests on the socket option that prepare_socket sets where the
// platform has it.
constexpr int kSendFlags = 0;
#endif

// May send less than asked; OpenSSL offers the remainder again. The retry mark is what makes
// SSL_get_error answer WANT_WRITE, so it is cleared first: a stale one would make a hard failure
// look like a reason to wait.
int bio_write(BIO* bio, const char* data, int size) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t sent = ::send(state->fd, data, static_cast<std::size_t>(size), kSendFlags);
    if (sent >= 0) return static_cast<int>(sent);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_write(bio);
    return -1;
}

int bio_read(BIO* bio, char* data, int size) {
    auto* state = static_cast<SocketBioState*>(BIO_get_data(bio));
    BIO_clear_retry_flags(bio);
    const ssize_t got = ::recv(state->fd, data, static_cast<std::size_t>(size), 0);
    if (got > 0) return static_cast<int>(got);
    // Zero bytes means the peer closed its side. The flag is kept because OpenSSL asks for it
    // through bio_ctrl to tell an end of stream from other failures.
    if (got == 0) {
        state->eof = true;
        return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) BIO_set_retry_read(bio);
    return -1;
}

// Flush has to report success although nothing is buffered here, since OpenSSL flushes during the
// handshake and takes zero as a failure. Unsupported commands answer zero.
long bio_ctrl(BIO* bio, int command, long, void*) {
    switch (command) {
        case BIO_CTRL_FLUSH:
            return 1;
        case BIO_CTRL_EOF:
            return static_cast<SocketBioState*>(BIO_get_data(bio))->eof ? 1 : 0;
        default:
            return 0;
    }
}

// OpenSSL refuses to read or write through a BIO that is not marked as initialised. The descriptor
// arrives later, through the data pointer set by the Connection constructor.
int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// The method table is built once, on first use, and shared by all connections; initialisation of a
// local static is thread-safe. It holds only functions, while the state of each connection hangs
// on its own BIO.
BIO_METHOD* socket_bio_method() {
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

// The buffer has the size of an IPv6 address, so it also holds the four bytes of an IPv4 one. Only
// the return values matter.
bool is_ip_literal(const std::string& host) {
    unsigned char address[sizeof(in6_addr)];
    return ::inet_pton(AF_INET, host.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), address) == 1;
}

}  // namespace

// Returns only once the handshake is complete, so a constructed connection can be used at once.
// Failures to connect, to set up TLS or to complete the handshake are thrown as std::system_error.
Connection::Connection(const std::string& host, std::uint16_t port, SSL_CTX* context,
                       Millis timeout)
    : timeout_(timeout), socket_(connect_tcp(host, port, timeout)) {
    ssl_.reset(SSL_new(context));
    BIO* bio = ssl_ ? BIO_new(socket_bio_method()) : nullptr;
    if (bio == nullptr) throw std::system_error(last_tls_failure(0), "setting up TLS");
    bio_state_.fd = socket_.get();
    // The BIO points into this object, so the object must stay at its address for as long as the
    // TLS session exists.
    BIO_set_data(bio, &bio_state_);
    // The session takes over the BIO, used here for both directions, and frees it with itself.
    SSL_set_bio(ssl_.get(), bio, bio);
    if (is_ip_literal(host)) {
        // A server name may not be an address; the certificate is checked against it instead.
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), host.c_str());
    } else {
        // The first call tells the server which name is wanted, so it can choose a certificate;
        // the last sets the name that verification compares. The flag in between refuses wildcards
        // for part of a label, such as "f*.example.com", while "*.example.com" still matches one
        // whole label.
        SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
        SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
        SSL_set1_host(ssl_.get(), host.c_str());
    }
    handshake(host);
}

// Can be called repeatedly: after the first call there is no session left to shut down. The
// closing alert is sent only after a finished handshake and without a fatal error, since OpenSSL
// forbids SSL_shutdown after one. The session is released before the socket because its BIO still
// refers to the descriptor.
void Connection::close() noexcept {
    if (ssl_ && established_ && !broken_) {
        // One non-blocking attempt: a peer that cannot take the alert at once goes without.
        SSL_shutdown(ssl_.get());
    }
    ssl_.reset();
    socket_.reset();
    ERR_clear_error();
}

// Encodes the server's certificate again and passes it to spki_sha256. The result is empty when
// there is no session or no certificate, which check_pin treats like a key that is not pinned.
std::optional<std::string> Connection::leaf_spki_sha256() const {
    const common::X509Ptr leaf(ssl_ ? SSL_get1_peer_certificate(ssl_.get()) : nullptr);
    std::string der;
    if (leaf) {
        unsigned char* out = nullptr;
        const int length = i2d_X509(leaf.get(), &out);
        if (length > 0) der.assign(reinterpret_cast<const char*>(out), length);
        OPENSSL_free(out);
    }
    if (der.empty()) return std::nullopt;
    return spki_sha256(der);
}

// Looks in two places without waiting: bytes OpenSSL has already taken from the socket, and bytes
// still in the kernel. A close by the peer also makes the socket readable, so it counts as not
// idle. Doubtful cases answer false, which costs the caller just a new connection.
bool Connection::idle() const {
    if (!ssl_ || SSL_has_pending(ssl_.get()) != 0) return false;
    pollfd entry{socket_.get(), POLLIN, 0};
    for (int interruptions = 0;; ++interruptions) {
        const int ready = ::poll(&entry, 1, 0);
        if (ready >= 0) return ready == 0;
        if (errno != EINTR || interruptions > 1000) return false;
    }
}

// The stored cause comes first, because in that case ec is only the placeholder set by fail.
// Beast's own framing errors keep their number under the HTTP category, and anything else becomes
// an I/O error with its text. The exchange clears the stored cause before it starts, so an older
// one is not reported.
void Connection::throw_failure(const beast::error_code& ec, const std::string& during) const {
    if (failure_) throw ConnectionFailure(failure_, during + ": " + failure_what_);
    if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
        throw ConnectionFailure(std::error_code(ec.value(), http_category()), during);
    }
    throw ConnectionFailure(std::make_error_code(std::errc::io_error),
                            during + ": " + ec.message());
}

void Connection::handshake(const std::string& host) {
    for (;;) {
        // SSL_get_error consults the thread's error queue, so an entry left by earlier work could
        // turn a simple wait into a failure. Zeroing errno likewise makes a later nonzero value
        // belong to this call.
        ERR_clear_error();
        errno = 0;
        const int result = SSL_connect(ssl_.get());
        if (result == 1) break;
        // Saved at once, since the calls that follow may change errno.
        const int saved_errno = errno;
        const int kind = SSL_get_error(ssl_.get(), result);
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            if (const auto ec = wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                broken_ = true;
                throw std::system_error(ec, "TLS handshake with " + host);
            }
            continue;
        }
        // From here on close() skips the closing alert.
        broken_ = true;
        std::string what = "TLS handshake with " + host;
        // A rejected certificate otherwise appears only as a general handshake error; the
        // verification result adds the reason, such as an expired certificate or an unknown
        // issuer.
        const long verify = SSL_get_verify_result(ssl_.get());
        if (verify != X509_V_OK) {
            what += ": certificate verification failed: ";
            what += X509_verify_cert_error_string(verify);
        }
        throw std::system_error(last_tls_failure(saved_errno), what);
    }
    established_ = true;
}

std::error_code Connection::wait(short events) const {
    return wait_for(socket_.get(), events, timeout_);
}

// Beast can carry only its own error type, so the real cause and its description are kept here for
// throw_failure. Zero is returned so that the byte functions can return this call directly.
std::size_t Connection::fail(beast::error_code& ec, std::error_code cause, std::string what) {
    failure_ = cause;
    failure_what_ = std::move(what);
    ec = net::error::connection_aborted;
    return 0;
}

std::size_t Connection::read_bytes(void* data, std::size_t size, beast::error_code& ec) {
    ec = {};
    if (!ssl_) return fail(ec, std::make_error_code(std::errc::not_connected), "reading");
    // SSL_read takes an int. A larger request is cut to INT_MAX, which is allowed because a read
    // may deliver fewer bytes than asked for.
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int got = SSL_read(ssl_.get(), data, want);
        if (got > 0) return static_cast<std::size_t>(got);
        const int saved_errno = errno;
        const int kind = SSL_get_error(ssl_.get(), got);
        // TLS may need to send before it can go on reading, so the direction to wait for comes
        // from OpenSSL and not from the operation. Each wait gets the full time-out.
        if (kind == SSL_ERROR_WANT_READ || kind == SSL_ERROR_WANT_WRITE) {
            if (const auto waited = wait(kind == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
                broken_ = true;
                return fail(ec, waited, "waiting for the server");
            }
            continue;
        }
        // The peer sent its closing alert. The session is not marked broken, so close() may still
        // answer with its own.
        if (kind == SSL_ERROR_ZERO_RETURN) {
            ec = net::error::eof;
            return 0;
        }
        broken_ = true;
        const unsigned long queued = ERR_peek_last_error();
        // A close without the alert can surface in two ways: as a system failure with no queued
        // error and no errno, or as a TLS error with this specific reason. The first is
        // recognisable only because errno was zeroed before the call.
        const bool unexpected_eof =
            (kind == SSL_ERROR_SYSCALL && queued == 0 && saved_errno == 0) ||
            (kind == SSL_ERROR_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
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

std::size_t Connection::write_bytes(const void* data, std::size_t size, beast::error_code& ec) {
    ec = {};
    if (!ssl_) return fail(ec, std::make_error_code(std::errc::not_connected), "sending");
    // As in reading: the caller sends the rest, while a size past INT_MAX cast as it is would
    // send the wrong amount or nothing.
    const int want = static_cast<int>(std::min<std::size_t>(size, INT_MAX));
    for (;;) {
        ERR_clear_error();
        errno = 0;
        // After a wait OpenSSL expects the same write to be repeated, which holds because data and
        // want do not change inside the loop.
        const int sent = SSL_write(ssl_.get(), data, want);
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
        // Unlike in reading, a connection closed by the peer is always a failure here, since the
        // request has not been fully handed over.
        broken_ = true;
        return fail(ec, last_tls_failure(saved_errno), "sending to the server");
    }
}

std::shared_ptr<SSL_CTX> make_default_context() {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    if (!context) throw std::system_error(last_tls_failure(0), "making a TLS client context");
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // With peer verification on and no callback, a certificate chain that fails the check makes
    // SSL_connect fail, before any request is sent.
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    // Reads SSL_CERT_FILE now, which is why the trust store is settled first. A store that
    // cannot be loaded shows up as a verification failure of the handshake.
    SSL_CTX_set_default_verify_paths(context.get());
    // Errors from loading the store are dropped here so that they are not mistaken for the cause
    // of a later failure.
    ERR_clear_error();
    return context;
}

// Hashes the encoded public key together with its algorithm identifier, not the whole certificate,
// so a renewed certificate with the same key still matches its pin. Input that cannot be parsed
// throws std::invalid_argument.
std::string spki_sha256(std::string_view cert_der) {
    // The parser moves this pointer past what it has read, so it gets a copy and not the view's
    // own.
    const auto* in = reinterpret_cast<const unsigned char*>(cert_der.data());
    const common::X509Ptr cert(d2i_X509(nullptr, &in, static_cast<long>(cert_der.size())));
    ERR_clear_error();
    if (!cert) throw std::invalid_argument("the server's certificate could not be parsed");
    unsigned char* spki = nullptr;
    const int length = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &spki);
    if (length <= 0) {
        ERR_clear_error();
        throw std::invalid_argument("the server's certificate has no readable public key");
    }
    // The encoder allocated this buffer, so it goes back through OPENSSL_free, even if hashing
    // throws.
    const std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> owned(
        spki);
    return sha256_bytes({reinterpret_cast<const char*>(spki), static_cast<std::size_t>(length)});
}

}  // namespace updater::fetch::detail
