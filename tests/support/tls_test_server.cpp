#include "tests/support/tls_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <system_error>

namespace ostrel_test {
namespace {

[[noreturn]] void openssl_failure(const char* what) {
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    throw std::runtime_error(std::string(what) + ": " + text);
}

std::shared_ptr<EVP_PKEY> make_key() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    if (key == nullptr) openssl_failure("EC key generation");
    return {key, EVP_PKEY_free};
}

void add_extension(X509* cert, X509* issuer, int nid, const std::string& value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value.c_str());
    if (extension == nullptr) openssl_failure("certificate extension");
    X509_add_ext(cert, extension, -1);
    X509_EXTENSION_free(extension);
}

std::shared_ptr<X509> make_cert(const std::string& common_name, EVP_PKEY* key, X509* issuer,
                                EVP_PKEY* issuer_key, bool ca, const std::string& alt_names) {
    static std::atomic<long> serial{1};
    std::shared_ptr<X509> cert(X509_new(), X509_free);
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), serial.fetch_add(1));
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    add_extension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
        add_extension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE");
        add_extension(cert.get(), signer, NID_ext_key_usage, "serverAuth");
        if (!alt_names.empty()) add_extension(cert.get(), signer, NID_subject_alt_name, alt_names);
    }
    if (X509_sign(cert.get(), issuer_key != nullptr ? issuer_key : key, EVP_sha256()) == 0) {
        openssl_failure("certificate signing");
    }
    return cert;
}

std::string reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// The head and the encoded body of a reply, kept apart so that a body can be cut.
std::pair<std::string, std::string> encode(const Reply& reply) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    std::string body;
    switch (reply.framing) {
        case Framing::content_length:
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            body = reply.body;
            break;
        case Framing::chunked: {
            head += "Transfer-Encoding: chunked\r\n";
            constexpr std::size_t kChunk = 7000;  // not a divisor of the client's piece size
            for (std::size_t at = 0; at < reply.body.size(); at += kChunk) {
                const std::string chunk = reply.body.substr(at, kChunk);
                char size[32];
                std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
                body += size + chunk + "\r\n";
            }
            body += "0\r\n\r\n";
            break;
        }
        case Framing::until_close:
            body = reply.body;
            break;
    }
    if (reply.announce_close || reply.framing == Framing::until_close) {
        head += "Connection: close\r\n";
    }
    head += reply.extra_headers + "\r\n";
    return {head, body};
}

// The server's writes may meet a client that already left; that must come back as an error
// on this thread instead of a SIGPIPE, while client threads keep the default disposition.
// Linux raises the signal on the writing thread, where the mask holds it back; macOS raises it
// for the process, so there the connection's socket is told not to raise it at all.
void block_sigpipe_on_this_thread() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Sockets are close-on-exec so that the programs a test starts hold no connection open.
// Linux sets the flag as it makes the socket. macOS has neither SOCK_CLOEXEC nor accept4, so
// there it is set right after, a gap that only a program started from another thread at that
// instant could inherit.
#if defined(SOCK_CLOEXEC)
int listening_socket() { return ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
int accept_connection(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }
#else
int cloexec(int fd) {
    if (fd >= 0) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return fd;
}
int listening_socket() { return cloexec(::socket(AF_INET, SOCK_STREAM, 0)); }
int accept_connection(int listener) { return cloexec(::accept(listener, nullptr, nullptr)); }
#endif

bool write_all(SSL* ssl, std::string_view bytes) {
    while (!bytes.empty()) {
        const int sent = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
        if (sent <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

}  // namespace

std::string Credential::der() const {
    unsigned char* out = nullptr;
    const int length = i2d_X509(cert.get(), &out);
    std::string bytes(reinterpret_cast<const char*>(out), static_cast<std::size_t>(length));
    OPENSSL_free(out);
    return bytes;
}

std::string Credential::key_spki_sha256() const {
    unsigned char* spki = nullptr;
    const int length = i2d_PUBKEY(key.get(), &spki);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(spki, static_cast<std::size_t>(length), digest, &size, EVP_sha256(), nullptr);
    OPENSSL_free(spki);
    std::string hex;
    for (unsigned int i = 0; i < size; ++i) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return hex;
}

TestCa::TestCa(const std::string& name) {
    self_.key = make_key();
    self_.cert = make_cert(name, self_.key.get(), nullptr, nullptr, true, "");
    // libcrypto fills a certificate's extension cache on first use and later readers on other
    // threads take it without a synchronisation ThreadSanitizer can see. Filling it here, before
    // any context shares this certificate between threads, keeps the reports to our own code.
    X509_check_purpose(self_.cert.get(), -1, 0);
}

Credential TestCa::issue(const std::vector<std::string>& dns_names,
                         const std::vector<std::string>& ip_addresses) const {
    std::string alt_names;
    for (const auto& name : dns_names) alt_names += (alt_names.empty() ? "DNS:" : ",DNS:") + name;
    for (const auto& ip : ip_addresses) alt_names += (alt_names.empty() ? "IP:" : ",IP:") + ip;
    Credential leaf;
    leaf.key = make_key();
    const std::string common_name = dns_names.empty() ? "test server" : dns_names.front();
    leaf.cert =
        make_cert(common_name, leaf.key.get(), self_.cert.get(), self_.key.get(), false, alt_names);
    return leaf;
}

std::string TestCa::pem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(bio, self_.cert.get());
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    std::string text(data, static_cast<std::size_t>(size));
    BIO_free(bio);
    return text;
}

void TestCa::write_pem(const std::filesystem::path& file) const {
    std::ofstream out(file, std::ios::binary);
    out << pem();
    if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::shared_ptr<SSL_CTX> TestCa::client_context() const {
    std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
    SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
    X509_STORE_add_cert(SSL_CTX_get_cert_store(context.get()), self_.cert.get());
    return context;
}

TlsTestServer::TlsTestServer(const Credential& leaf, Handler handler, ServerOptions options)
    : handler_(std::move(handler)), options_(options) {
    context_.reset(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!context_ || SSL_CTX_use_certificate(context_.get(), leaf.cert.get()) != 1 ||
        SSL_CTX_use_PrivateKey(context_.get(), leaf.key.get()) != 1) {
        openssl_failure("server context");
    }
    listener_ = listening_socket();
    if (listener_ < 0) throw std::system_error(errno, std::system_category(), "socket");
    const int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options_.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0) {
        const int error = errno;
        ::close(listener_);
        throw std::system_error(error, std::system_category(), "binding the test server");
    }
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
}

TlsTestServer::~TlsTestServer() { stop(); }

std::string TlsTestServer::url(std::string_view path, std::string_view host) const {
    return "https://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

int TlsTestServer::open_connections() const {
    const std::lock_guard lock(mutex_);
    return static_cast<int>(open_.size());
}

std::vector<Request> TlsTestServer::requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
}

bool TlsTestServer::wait_for_open_connections(int count, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return static_cast<int>(open_.size()) == count; });
}

void TlsTestServer::stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> threads;
    {
        const std::lock_guard lock(mutex_);
        for (const auto& [connection, fd] : open_) ::shutdown(fd, SHUT_RDWR);
        threads.swap(threads_);
    }
    changed_.notify_all();
    for (std::thread& thread : threads) thread.join();
    ::close(listener_);
}

void TlsTestServer::accept_loop() {
    block_sigpipe_on_this_thread();  // inherited by the connection threads
    int next = 0;
    while (!stopping_.load()) {
        pollfd entry{listener_, POLLIN, 0};
        if (::poll(&entry, 1, 20) <= 0) continue;
        const int fd = accept_connection(listener_);
        if (fd < 0) continue;
        // Bounds every wait of this connection's thread.
        const timeval limit{5, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
#ifdef SO_NOSIGPIPE
        ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &one, sizeof one);
#endif
        const int connection = next++;
        const std::lock_guard lock(mutex_);
        if (stopping_.load()) {
            ::close(fd);
            break;
        }
        open_.emplace(connection, fd);
        ++accepted_;
        threads_.emplace_back([this, fd, connection] { serve(fd, connection); });
    }
}

bool TlsTestServer::pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !changed_.wait_for(lock, delay, [&] { return stopping_.load(); });
}

void TlsTestServer::forget(int connection, int fd) {
    {
        const std::lock_guard lock(mutex_);
        open_.erase(connection);
        ::close(fd);
    }
    changed_.notify_all();
}

void TlsTestServer::serve(int fd, int connection) {
    if (options_.stall_handshake) {
        pause(std::chrono::seconds(10));
        forget(connection, fd);
        return;
    }
    if (options_.close_in_handshake) {
        char hello[512];
        [[maybe_unused]] const ssize_t got = ::recv(fd, hello, sizeof hello, 0);
        forget(connection, fd);
        return;
    }
    SSL* ssl = SSL_new(context_.get());
    SSL_set_fd(ssl, fd);
    bool clean_close = false;
    if (SSL_accept(ssl) == 1) {
        ++handshakes_;
        std::string pending;
        for (int index = 0; index < 100000 && !stopping_.load(); ++index) {
            std::size_t end = std::string::npos;
            char chunk[4096];
            while ((end = pending.find("\r\n\r\n")) == std::string::npos &&
                   pending.size() < 65536) {
                const int got = SSL_read(ssl, chunk, sizeof chunk);
                if (got <= 0) break;
                pending.append(chunk, static_cast<std::size_t>(got));
            }
            if (end == std::string::npos) break;
            Request request;
            request.head = pending.substr(0, end + 4);
            pending.erase(0, end + 4);
            const std::size_t space = request.head.find(' ');
            request.target =
                request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
            request.connection = connection;
            request.index = index;
            {
                const std::lock_guard lock(mutex_);
                requests_.push_back(request);
            }
            const Reply reply = handler_(request);
            if (reply.delay.count() > 0 && !pause(reply.delay)) break;
            if (reply.hang_up) break;
            if (reply.raw) {
                bool sent = write_all(ssl, *reply.raw);
                for (std::size_t flooded = 0;
                     sent && !reply.flood.empty() && flooded < reply.flood_bytes;
                     flooded += reply.flood.size()) {
                    sent = write_all(ssl, reply.flood);
                }
                clean_close = sent;
                break;
            }
            const auto [head, body] = encode(reply);
            const std::string_view sent =
                reply.cut_body ? std::string_view(body).substr(0, *reply.cut_body) : body;
            if (!write_all(ssl, reply.before + head + std::string(sent) + reply.appended)) break;
            if (!reply.unsolicited.empty() && !write_all(ssl, reply.unsolicited)) break;
            if (reply.cut_body || reply.drop_after || reply.announce_close ||
                reply.framing == Framing::until_close) {
                clean_close = !reply.cut_body;
                break;
            }
        }
    }
    if (clean_close) SSL_shutdown(ssl);
    SSL_free(ssl);
    ERR_clear_error();
    forget(connection, fd);
}

}  // namespace ostrel_test
