// Turns a download address into where it leads: the host as it goes on the wire (lower case,
// each label outside ASCII in its IDNA form), the port, the request target and the Host
// header. A pure function of its argument: it resolves nothing, opens nothing, and refuses
// anything but https before it looks at the rest.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace updater::fetch::detail {

struct Address {
    std::string host;         // lower case, IDNA form, no brackets; empty when none was given
    std::uint16_t port = 0;   // 443 when none, an empty one or 0 was given
    std::string target;       // the request target exactly as sent
    std::string host_header;  // the value of the Host header
};

// Splits an absolute address. Throws UpdateError when the scheme is not https and
// std::invalid_argument when the address cannot be split or used on a request line.
Address parse_address(std::string_view url);

}  // namespace updater::fetch::detail
