/*
 * Splits the text of a download address into views of its parts, working from the outside in:
 * scheme, authority, fragment, query, then host and port inside the authority. Nothing is decoded
 * along the way. The host then takes one of two paths, an IPv6 check for a bracketed literal or
 * wire_host for a name, and the results are copied into an Address. The Host header comes last
 * because it is built from the finished host and port.
 */
#include "updater/fetch/address.h"

#include <arpa/inet.h>
#include <idn2.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include "updater/errors/errors.h"

namespace updater::fetch::detail {

using errors::UpdateError;
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Takes an unsigned char because a plain char may be signed: a byte such as 0xC3 would then be
// negative and pass as a control character.
bool is_control_or_space(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// The host as it goes on the wire. A name in ASCII only needs lower case. Any other name goes
// whole through IDNA: mapped as UTS #46 says (which lowers every letter, not only ASCII ones,
// and keeps a sharp s), checked by the IDNA2008 rules, and each label outside ASCII written
// in its Punycode form.
std::string wire_host(std::string_view host) {
    // An empty host also takes this branch and comes back empty; the caller that connects has to
    // refuse it.
    if (std::all_of(host.begin(), host.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out;
        for (const char c : host) out.push_back(ascii_lower(c));
        return out;
    }
    // The library reads up to a terminating NUL, which a view need not have. No NUL can sit inside
    // the name, since parse_address refuses control characters before it calls here.
    const std::string input(host);
    const auto lookup = [&input](int flags, char*& output) {
        return ::idn2_lookup_u8(reinterpret_cast<const std::uint8_t*>(input.c_str()),
                                reinterpret_cast<std::uint8_t**>(&output), flags);
    };
    char* output = nullptr;
    int rc = lookup(IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL, output);
    if (rc == IDN2_DISALLOWED) {
        // A code point that IDNA2008 refuses but the older rules allowed (symbols such as a
        // heart): names registered under those rules still resolve in the form they give.
        rc = lookup(IDN2_NFC_INPUT | IDN2_TRANSITIONAL, output);
    }
    // Takes ownership only after the last lookup, so it frees the buffer that call left, also when
    // the check below throws.
    const std::unique_ptr<char, void (*)(void*)> owned(output, ::idn2_free);
    // The mapping turns full-width forms into their ASCII originals, among them the marks
    // that end a host name in an address and a blank: such a name is not the one the address
    // was split around.
    const std::string_view mapped = output != nullptr ? output : "";
    if (rc != IDN2_OK || mapped.empty() || mapped.find_first_of(":/?#@[]") != mapped.npos ||
        std::any_of(mapped.begin(), mapped.end(),
                    [](char c) { return is_control_or_space(static_cast<unsigned char>(c)); })) {
        throw std::invalid_argument(
            "the download address has a host name that is not a valid international name");
    }
    return std::string(mapped);
}

}  // namespace

Address parse_address(std::string_view url) {
    std::string scheme;
    std::string_view rest = url;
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
        // The authority ends at the first of these marks, so "h.example:8443?x=1" has the
        // authority "h.example:8443" and an empty path. With no mark at all, it takes the whole
        // remainder.
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        if (open != close)
            throw std::invalid_argument("the download address has unbalanced brackets");
    }
    // The fragment goes before the query is looked for, so a question mark inside a fragment is
    // not taken for the start of a query.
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
    if (const std::size_t at = host_info.rfind('@'); at != std::string_view::npos) {
        host_info = host_info.substr(at + 1);
    }
    std::string_view host;
    std::string_view port_text;
    bool bracketed = false;
    // Brackets are handled first because the colons inside an IPv6 address are not port
    // separators. "[::1]:8443" gives the host "::1" and the port text "8443".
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
    if (!port_text.empty()) {
        unsigned long value = 0;
        // Signs and blanks fail the digit test, 65536 fails the range test, and a number too large
        // for the type is caught through ec. Leading zeros are harmless: "00443" is 443.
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

    // Runs before either host path, because both hand the host to C functions that would stop at
    // an embedded NUL and judge only the part before it.
    if (std::any_of(host.begin(), host.end(),
                    [](char c) { return is_control_or_space(static_cast<unsigned char>(c)); })) {
        throw std::invalid_argument("the download address has a malformed host name");
    }
    if (bracketed) {
        // A zone is not part of the address that inet_pton understands, so "fe80::1%eth0" is
        // checked as "fe80::1", while the stored host keeps the zone.
        const std::string literal(host.substr(0, host.find('%')));
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, literal.c_str(), &parsed) != 1) {
            throw std::invalid_argument("the download address has a malformed IPv6 literal");
        }
        for (const char c : host) address.host.push_back(ascii_lower(c));
    } else {
        address.host = wire_host(host);
    }

    // A request line needs a path, so an empty one becomes a slash. A question mark with nothing
    // after it is dropped: "/a?" is sent as "/a".
    address.target = path.empty() ? std::string("/") : std::string(path);
    if (!query.empty()) {
        address.target += '?';
        address.target += query;
    }
    // A blank or line break here would end the target early and let the rest be read as other
    // parts of the request. Bytes outside ASCII must arrive already percent-encoded.
    if (std::any_of(address.target.begin(), address.target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return is_control_or_space(u) || u >= 0x80;
        })) {
        throw std::invalid_argument("the download address cannot be sent on a request line");
    }

    // A colon can only come from a bracketed literal: a plain host was cut at its first colon, and
    // wire_host refuses a mapped name that contains one.
    address.host_header =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    // The default port is left out, so port 443 gives "h.example" and port 8443 gives
    // "h.example:8443".
    if (address.port != 443) address.host_header += ":" + std::to_string(address.port);
    return address;
}

}  // namespace updater::fetch::detail
