#include "updater/fetch/address.h"

#include "updater/errors/errors.h"
#include "updater/common/text.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <stdexcept>

namespace updater::fetch::detail {

using errors::UpdateError;
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
    return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_control_or_space(unsigned char c) { return c <= 0x20 || c == 0x7f; }

// RFC 3492 Punycode of one label.
std::string punycode(const std::u32string& input) {
    constexpr std::uint64_t base = 36, tmin = 1, tmax = 26, skew = 38, damp = 700;
    const auto digit = [](std::uint64_t d) {
        return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
    };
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
    std::string out;
    for (const char32_t c : input) {
        if (c < 0x80) out.push_back(static_cast<char>(c));
    }
    const std::uint64_t basic = out.size();
    std::uint64_t handled = basic;
    if (basic > 0) out.push_back('-');
    std::uint64_t n = 128, bias = 72, delta = 0;
    while (handled < input.size()) {
        std::uint64_t m = UINT64_MAX;
        for (const char32_t c : input) {
            if (c >= n && c < m) m = c;
        }
        delta += (m - n) * (handled + 1);
        n = m;
        for (const char32_t c : input) {
            if (c < n) ++delta;
            if (c != n) continue;
            std::uint64_t q = delta;
            for (std::uint64_t k = base;; k += base) {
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
            std::u32string decoded;
            try {
                decoded = text::decode_utf8(lowered);
            } catch (const text::DecodeError&) {
                throw std::invalid_argument("the download address has a malformed host name");
            }
            out += "xn--" + punycode(decoded);
        }
        if (dot == std::string_view::npos) break;
        out.push_back('.');
        start = dot + 1;
    }
    return out;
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
        const std::size_t end = rest.find_first_of("/?#");
        authority = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
        const bool open = authority.find('[') != std::string_view::npos;
        const bool close = authority.find(']') != std::string_view::npos;
        if (open != close)
            throw std::invalid_argument("the download address has unbalanced brackets");
    }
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
        const std::string literal(host.substr(0, host.find('%')));
        in6_addr parsed{};
        if (::inet_pton(AF_INET6, literal.c_str(), &parsed) != 1) {
            throw std::invalid_argument("the download address has a malformed IPv6 literal");
        }
        for (const char c : host) address.host.push_back(ascii_lower(c));
    } else {
        address.host = wire_host(host);
    }

    address.target = path.empty() ? std::string("/") : std::string(path);
    if (!query.empty()) {
        address.target += '?';
        address.target += query;
    }
    if (std::any_of(address.target.begin(), address.target.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return is_control_or_space(u) || u >= 0x80;
        })) {
        throw std::invalid_argument("the download address cannot be sent on a request line");
    }

    address.host_header =
        address.host.find(':') != std::string::npos ? "[" + address.host + "]" : address.host;
    if (address.port != 443) address.host_header += ":" + std::to_string(address.port);
    return address;
}

}  // namespace updater::fetch::detail
