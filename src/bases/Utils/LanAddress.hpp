#pragma once
// `--lan`: which of the machine's addresses a share on the local network
// listens on, so that other machines of that network reach it directly.
#include <optional>
#include <string>

namespace pwg {

struct LanAddress {
    std::string interfaceName;  // "eth0"
    std::string address;        // "192.168.1.20" or "fe80::1" (no brackets)
    bool isV6 = false;

    // The address as a URL's host: IPv6 between brackets.
    std::string urlHost() const { return isV6 ? "[" + address + "]" : address; }
};

// With `wanted`, that address when an interface of this machine holds it;
// otherwise the IPv4 address of the interface that carries the default route,
// or, without a default route, of the first interface that is up and not
// loopback. UserError (one line for the user) when the address is not this
// machine's, is a loopback address, or when there is no address to choose.
LanAddress chooseLanAddress(const std::optional<std::string>& wanted);

// The text is an IPv4 or IPv6 address.
bool isIpAddress(const std::string& text);

}  // namespace pwg
