// One TLS connection to one server, and the synchronous stream Beast reads responses from and
// writes requests to. It verifies the peer as the client context says (adding the host name or
// address to check the certificate against), bounds every single wait on the network by the
// time-out, and never raises SIGPIPE. It knows nothing of HTTP beyond turning a failed exchange
// into a ConnectionFailure; it is used by one thread at a time and never retries anything.
#pragma once

#include <openssl/types.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "updater/common/ossl.h"
#include "updater/common/unique_fd.h"

namespace updater::fetch::detail {

// A failure of the socket, the TLS layer or the HTTP exchange while a request is under way:
// the one kind of failure after which a reused connection is worth a second attempt.
class ConnectionFailure : public std::system_error {
public:
    using std::system_error::system_error;
};

// A TLS client context for connections made without one: TLS 1.2 or later, peers verified
// against the CA store SSL_CERT_FILE names at the time of the call (settle the trust store
// first). Throws std::system_error.
std::shared_ptr<SSL_CTX> make_default_context();

// SHA-256 of the DER SubjectPublicKeyInfo of a DER X.509 certificate, as 64 lowercase
// hexadecimal digits. Throws std::invalid_argument when the certificate cannot be parsed.
std::string spki_sha256(std::string_view cert_der);

// What the connection's own socket BIO (the one that never raises SIGPIPE) works on.
struct SocketBioState {
    int fd = -1;
    bool eof = false;
};

class Connection {
public:
    // Opens the TCP connection and completes the TLS handshake with `host` as server name,
    // verifying the peer as `context` says; throws std::system_error.
    Connection(const std::string& host, std::uint16_t port, SSL_CTX* context,
               std::chrono::milliseconds timeout);

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() { close(); }

    // Never fails. A connection that failed is dropped without a closing alert.
    void close() noexcept;

    // The SubjectPublicKeyInfo digest of the server's leaf certificate (as spki_sha256 gives
    // it), or nullopt when there is none to read.
    std::optional<std::string> leaf_spki_sha256() const;

    // Whether another request may be sent: false once closed, and while a response is
    // unread or after one that ended the connection.
    bool fit() const { return ssl_ != nullptr && fit_; }
    void set_fit(bool fit) { fit_ = fit; }

    // Whether nothing has arrived since the last response was read, inside the TLS layer or on
    // the socket, and the server has not ended the connection. Asked without waiting. (Bytes
    // left in the read buffer are the caller's to judge: only its reads put them there.)
    bool idle() const;

    boost::beast::flat_buffer& buffer() { return buffer_; }

    // The stream failure behind the last error code handed to Beast, if any.
    const std::error_code& failure() const { return failure_; }
    const std::string& failure_what() const { return failure_what_; }
    void clear_failure() {
        failure_.clear();
        failure_what_.clear();
    }

    // Throws the ConnectionFailure behind `ec`, which Beast returned `during` an exchange: the
    // stream's own failure when there was one, else the HTTP framing error.
    [[noreturn]] void throw_failure(const boost::beast::error_code& ec,
                                    const std::string& during) const;

    // Beast's synchronous stream interface.
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers, boost::beast::error_code& ec) {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
            const boost::asio::mutable_buffer piece(*it);
            if (piece.size() != 0) return read_bytes(piece.data(), piece.size(), ec);
        }
        ec = {};
        return 0;
    }
    template <class Buffers>
    std::size_t read_some(const Buffers& buffers) {
        boost::beast::error_code ec;
        const std::size_t n = read_some(buffers, ec);
        if (ec) throw boost::beast::system_error(ec);
        return n;
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers, boost::beast::error_code& ec) {
        const std::size_t size = std::min(boost::asio::buffer_size(buffers), kMaxGather);
        if (size == 0) {
            ec = {};
            return 0;
        }
        char gathered[kMaxGather];
        boost::asio::buffer_copy(boost::asio::buffer(gathered, size), buffers);
        return write_bytes(gathered, size, ec);
    }
    template <class Buffers>
    std::size_t write_some(const Buffers& buffers) {
        boost::beast::error_code ec;
        const std::size_t n = write_some(buffers, ec);
        if (ec) throw boost::beast::system_error(ec);
        return n;
    }

private:
    // A request is far smaller; gathering it lets it leave as one TLS record.
    static constexpr std::size_t kMaxGather = 16384;
    static constexpr std::size_t kMaxBuffered = 2 * 65536;

    void handshake(const std::string& host);
    std::error_code wait(short events) const;
    std::size_t fail(boost::beast::error_code& ec, std::error_code cause, std::string what);
    std::size_t read_bytes(void* data, std::size_t size, boost::beast::error_code& ec);
    std::size_t write_bytes(const void* data, std::size_t size, boost::beast::error_code& ec);

    std::chrono::milliseconds timeout_;
    common::UniqueFd socket_;
    SocketBioState bio_state_;  // outlives ssl_, whose BIO points at it
    common::SslPtr ssl_;
    bool established_ = false;
    bool broken_ = false;
    bool fit_ = true;
    // Bytes read ahead of the parser: a whole response head, or one piece of a body with the
    // line that frames it. Beast bounds a head but not a chunk line or a trailer, so without a
    // limit here a line that never ends would grow this buffer for as long as it is sent.
    boost::beast::flat_buffer buffer_{kMaxBuffered};
    std::error_code failure_;
    std::string failure_what_;
};

}  // namespace updater::fetch::detail
