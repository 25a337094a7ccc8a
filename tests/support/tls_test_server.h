// A real HTTPS/1.1 server on 127.0.0.1 for the download tests and benchmark, with a throwaway
// CA and server certificates made in memory at run time, and faults it can be told to make
// per request. One thread per connection; every wait is bounded and stop() ends them all.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ostrel_test {

// A certificate with its private key.
struct Credential {
    std::shared_ptr<X509> cert;
    std::shared_ptr<EVP_PKEY> key;

    // DER of the certificate.
    std::string der() const;
    // SHA-256 of the key's SubjectPublicKeyInfo, worked out from the key, not the certificate.
    std::string key_spki_sha256() const;
};

// A self-signed CA made fresh for this process.
class TestCa {
public:
    explicit TestCa(const std::string& name = "Ostrel Test CA");

    // A server certificate for the given DNS names and IP addresses, signed by this CA.
    Credential issue(const std::vector<std::string>& dns_names,
                     const std::vector<std::string>& ip_addresses) const;
    std::string pem() const;
    void write_pem(const std::filesystem::path& file) const;
    // A client context that trusts this CA alone.
    std::shared_ptr<SSL_CTX> client_context() const;

private:
    Credential self_;
};

enum class Framing { content_length, chunked, until_close };

// What the server does with one request.
struct Reply {
    int status = 200;
    std::string body = {};
    Framing framing = Framing::content_length;
    std::string extra_headers = {};            // whole header lines, each ending in "\r\n"
    bool announce_close = false;               // send "Connection: close", then close
    bool drop_after = false;                   // close the connection silently once sent
    std::optional<std::size_t> cut_body = {};  // send only this many bytes of the body, then close
    std::chrono::milliseconds delay{0};        // wait before answering (cut short by stop())
    bool hang_up = false;                      // close without answering
    std::optional<std::string> raw = {};       // send these bytes instead of a response, then close
    std::string before = {};    // bytes sent ahead of the response, such as an interim head
    std::string appended = {};  // bytes sent right behind the response, in the same write
    // Bytes sent in a write of their own once the response has gone, and so in a TLS record of
    // their own: what a server says on a connection it takes to be idle.
    std::string unsolicited = {};
    // After `raw`, this text sent over and over until `flood_bytes` have gone or the client
    // stops taking them: a head or a line that never ends.
    std::string flood = {};
    std::size_t flood_bytes = 0;
};

struct Request {
    std::string head;  // the exact bytes received, blank line included
    std::string target;
    int connection = 0;  // accept order, from 0
    int index = 0;       // order on its connection, from 0
};

struct ServerOptions {
    std::uint16_t port = 0;           // 0: an ephemeral port
    bool stall_handshake = false;     // accept TCP connections but never answer the handshake
    bool close_in_handshake = false;  // read the client's first handshake bytes, then close
};

class TlsTestServer {
public:
    using Handler = std::function<Reply(const Request&)>;

    // Listens on 127.0.0.1; throws std::system_error when the port cannot be bound.
    TlsTestServer(const Credential& leaf, Handler handler, ServerOptions options = {});
    ~TlsTestServer();
    TlsTestServer(const TlsTestServer&) = delete;
    TlsTestServer& operator=(const TlsTestServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://<host>:<port><path>"
    std::string url(std::string_view path, std::string_view host = "localhost") const;

    int accepted() const { return accepted_.load(); }
    int handshakes() const { return handshakes_.load(); }
    int open_connections() const;
    std::vector<Request> requests() const;
    // Waits, at most `limit`, until exactly `count` connections are open.
    bool wait_for_open_connections(int count,
                                   std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    // Closes the listener and every connection and joins their threads. Idempotent.
    void stop();

private:
    void accept_loop();
    void serve(int fd, int connection);
    void forget(int connection, int fd);
    bool pause(std::chrono::milliseconds delay);

    Handler handler_;
    ServerOptions options_;
    std::shared_ptr<SSL_CTX> context_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> handshakes_{0};

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::map<int, int> open_;  // connection -> fd
    std::vector<Request> requests_;
    std::vector<std::thread> threads_;
    std::thread acceptor_;
};

}  // namespace ostrel_test
