// A download is three steps: the address says where it leads (address.h), a verified TLS
// connection gets there (tls_connection.h), and here one HTTP exchange runs on the calling
// thread's kept connection, tried once more on a fresh one when the kept one turns out dead.
#include "updater/fetch/fetch.h"

#include <algorithm>
#include <atomic>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <limits>
#include <mutex>
#include <new>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

#include "updater/errors/errors.h"
#include "updater/fetch/address.h"
#include "updater/fetch/tls_connection.h"
#include "updater/trust/trust.h"

namespace updater::fetch {

using common::Fetcher;
using errors::UpdateError;
using trust::ensure_trust_store;
namespace {

namespace beast = boost::beast;
namespace http = boost::beast::http;
using detail::Connection;
using detail::ConnectionFailure;

constexpr std::size_t kPieceBytes = 65536;
constexpr std::uint32_t kHeadLimit = 65536;
constexpr int kMaxInterimHeads = 8;

// ---------------------------------------------------------------------------------------------
// One HTTP exchange on a connection.

// Reserves room for `bytes` when the allocator grants it; a refusal only costs the copies the
// reservation would have saved, so it is no reason to fail a download.
void reserve_at_most(std::string& out, std::uint64_t bytes) {
    try {
        if (bytes <= out.max_size()) out.reserve(static_cast<std::size_t>(bytes));
    } catch (const std::bad_alloc&) {
    }
}

// Sends one GET for `address` and reads the whole response. Throws ConnectionFailure when the
// exchange breaks (after which the connection is unfit), UpdateError for a refused status or
// size. `kept`: the connection carried an earlier download.
std::string get(Connection& conn, const detail::Address& address, std::uint64_t max_bytes,
                bool kept) {
    if (!conn.fit()) {
        throw ConnectionFailure(std::make_error_code(std::errc::not_connected),
                                "the connection cannot carry another request");
    }
    // Whatever a server sent on a connection it took to be idle (an answer nobody asked for, a
    // notice that it is closing) would be read as the answer to this request. A fresh
    // connection is not asked: the handshake's last messages may still be on their way.
    if (kept && !conn.idle()) {
        throw ConnectionFailure(std::make_error_code(std::errc::connection_aborted),
                                "the server spoke or closed while the connection was idle");
    }
    // Unfit until this response has been read to its end.
    conn.set_fit(false);
    conn.clear_failure();
    beast::error_code ec;

    http::request<http::empty_body> request{http::verb::get, address.target, 11};
    request.set(http::field::host, address.host_header);
    request.set(http::field::accept_encoding, "identity");
    http::write(conn, request, ec);
    if (ec) conn.throw_failure(ec, "sending the request");

    // Interim 1xx heads are not the answer; the final head follows them on the stream, and
    // taking an interim one as the response would leave it to be misread by the next request.
    std::unique_ptr<http::response_parser<http::buffer_body>> head;
    for (int interim = 0;; ++interim) {
        head = std::make_unique<http::response_parser<http::buffer_body>>();
        // The cap is ours, tested after each piece; an announced length is not held against it.
        // (This Beast compares a disabled limit as smaller than any length, hence the most.)
        head->body_limit(std::numeric_limits<std::uint64_t>::max());
        head->header_limit(kHeadLimit);
        http::read_header(conn, conn.buffer(), *head, ec);
        if (ec) conn.throw_failure(ec, "reading the response head");
        if (head->get().result_int() >= 200) break;
        if (interim == kMaxInterimHeads) {
            throw ConnectionFailure(std::make_error_code(std::errc::protocol_error),
                                    "the server sent no final response");
        }
    }
    auto& parser = *head;
    const unsigned status = parser.get().result_int();
    if (status >= 400) throw UpdateError("the update server returned " + std::to_string(status));

    // A length the server announces that fits under the cap only lets the body be read in
    // place, never past that end, so the result never moves. Any other body is kept as separate
    // pieces and joined at the end: a growing string would reallocate to double its size, and
    // a body refused at the cap must never have cost more than the cap and the crossing piece.
    std::optional<std::uint64_t> announced;
    if (const auto length = parser.content_length(); length && !parser.is_done()) {
        announced = *length;
    }
    const bool in_place = announced && *announced <= max_bytes;
    std::string body;
    std::vector<std::string> pieces;
    if (in_place) reserve_at_most(body, *announced);
    std::uint64_t total = 0;
    while (!parser.is_done()) {
        std::string* into = &body;
        std::size_t at = static_cast<std::size_t>(total);
        std::size_t piece = kPieceBytes;
        if (in_place) {
            if (*announced > total) {
                piece = static_cast<std::size_t>(
                    std::min<std::uint64_t>(*announced - total, kPieceBytes));
            }
            body.resize(at + piece);
        } else {
            into = &pieces.emplace_back(piece, '\0');
            at = 0;
        }
        auto& tail = parser.get().body();
        tail.data = into->data() + at;
        tail.size = piece;
        http::read(conn, conn.buffer(), parser, ec);
        if (ec == http::error::need_buffer) ec = {};
        if (ec) conn.throw_failure(ec, "reading the response body");
        const std::size_t got = piece - tail.size;
        into->resize(at + got);
        total += got;
        if (total > max_bytes) {
            throw UpdateError("an update file exceeded the size limit and was rejected");
        }
    }
    if (!in_place) {
        reserve_at_most(body, total);
        for (std::string& piece : pieces) {
            body += piece;
            std::string().swap(piece);
        }
    }
    // Bytes read past the end of this response belong to no request of ours.
    conn.set_fit(parser.keep_alive() && conn.buffer().size() == 0);
    return body;
}

// ---------------------------------------------------------------------------------------------
// Per-thread connection slots. Each thread keeps a table of slots keyed by download function;
// each download function keeps weak references to its slots so that its destruction closes
// every thread's connection. A slot's mutex makes the two ways a slot can end (its thread
// exits, its download function is destroyed) safe against each other; otherwise only its own
// thread touches it, so the lock is never contended.

struct Slot {
    std::mutex mutex;
    std::unique_ptr<Connection> conn;
    std::string host;
    std::uint16_t port = 0;
    std::atomic<bool> orphaned{false};
};

class ThreadSlots {
public:
    ThreadSlots() = default;
    ThreadSlots(const ThreadSlots&) = delete;
    ThreadSlots& operator=(const ThreadSlots&) = delete;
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

std::atomic<std::uint64_t> next_fetcher_id{1};

class FetchState {
public:
    FetchState(std::set<std::string> pins, FetchOptions options)
        : id_(next_fetcher_id.fetch_add(1)), pins_(std::move(pins)), options_(std::move(options)) {}
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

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
        for (int attempt = 0; attempt < 2; ++attempt) {
            const bool reused = in_hand != nullptr;
            if (!reused) {
                // A failed connect is final, on either attempt.
                slot->conn = connect(address.host, address.port);
                slot->host = address.host;
                slot->port = address.port;
                in_hand = slot->conn.get();
            }
            try {
                return get(*in_hand, address, options_.max_bytes, reused);
            } catch (const ConnectionFailure&) {
                slot->conn.reset();
                in_hand = nullptr;
                // Only a kept connection earns a second attempt; the second is never one.
                if (!reused)
                    errors::detail::throw_with_cause("the update server closed the connection");
            }
        }
        throw std::logic_error("unreachable: the second attempt is always on a fresh connection");
    }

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
    std::shared_ptr<Slot> this_thread_slot() {
        ThreadSlots& table = this_thread_slots();
        if (auto slot = table.find(id_)) return slot;
        auto slot = table.add(id_);
        const std::lock_guard lock(mutex_);
        std::erase_if(slots_, [](const std::weak_ptr<Slot>& weak) { return weak.expired(); });
        slots_.push_back(slot);
        return slot;
    }

    std::unique_ptr<Connection> connect(const std::string& host, std::uint16_t port) const {
        ensure_trust_store();
        std::unique_ptr<Connection> conn;
        try {
            const std::shared_ptr<SSL_CTX> context =
                options_.context ? options_.context : detail::make_default_context();
            if (host.empty()) throw std::invalid_argument("the download address has no host");
            conn = std::make_unique<Connection>(host, port, context.get(), options_.timeout);
        } catch (const std::system_error&) {
            errors::detail::throw_with_cause("couldn't reach the update server securely");
        }
        if (!pins_.empty()) check_pin(*conn);
        return conn;
    }

    void check_pin(Connection& conn) const {
        const std::optional<std::string> key = conn.leaf_spki_sha256();
        if (!key || !pins_.contains(*key)) {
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

}  // namespace

Fetcher make_fetcher(std::set<std::string> pins, FetchOptions options) {
    auto state = std::make_shared<FetchState>(std::move(pins), std::move(options));
    return Fetcher{
        [state](std::string_view url) { return state->fetch(url); },
        [state] { state->close(); },
    };
}

}  // namespace updater::fetch
