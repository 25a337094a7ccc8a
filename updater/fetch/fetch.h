// The production download function: an HTTPS GET client that verifies the server's
// certificate chain and host name against the CA store in force (trust.h settles it), can pin
// the server's public key on top of that, and refuses a body over its cap while it streams
// in: until a body is complete, no more than the cap plus one 64 KiB piece of it is held.
// Each calling thread keeps one persistent connection per download function; no connection is
// ever shared between threads or between download functions, and a thread's connection is
// closed when the thread ends or the download function is destroyed. It never follows a
// redirect, never consults a proxy, never sends a header beyond Host and Accept-Encoding, and
// never prints or logs.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "updater/common/fetcher.h"

namespace updater::fetch {

inline constexpr std::uint64_t DEFAULT_MAX_BYTES = 67108864;

// The named options of make_fetcher, meant for designated initialisers:
//     make_fetcher({}, {.max_bytes = 1 << 20, .timeout = std::chrono::seconds(5)})
struct FetchOptions {
    // The largest body accepted, in bytes.
    std::uint64_t max_bytes = DEFAULT_MAX_BYTES;
    // The bound on each single wait on the network (connect, handshake, every send and every
    // read), not on a whole download.
    std::chrono::milliseconds timeout = std::chrono::seconds(30);
    // A TLS client context shared by every connection of every thread, used with whatever
    // verification its maker set (the host name is checked whenever it verifies peers).
    // Null: a fresh default context per connection, made after the trust store is settled.
    std::shared_ptr<SSL_CTX> context = nullptr;
};

// Makes the download function; opens nothing and checks nothing. `pins` are SHA-256 digests
// of SubjectPublicKeyInfo as 64 lowercase hexadecimal digits, matched as exact text against
// the server's leaf certificate; empty means CA validation alone.
//
// fetch(url) returns the body of one https address, throwing UpdateError for each refusal
// (scheme, status 400 or more, size, unreachable server, unpinned key, dropped connection) and
// std::invalid_argument for an address that cannot be used at all. It may be called from any
// number of threads at once. close() closes the calling thread's connection and never fails.
common::Fetcher make_fetcher(std::set<std::string> pins, FetchOptions options = {});

}  // namespace updater::fetch
