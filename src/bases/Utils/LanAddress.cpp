#include "bases/Utils/LanAddress.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include "bases/Kernel/Errors.hpp"

namespace pwg {

namespace {

struct InterfaceAddress {
    std::string name;
    std::string address;
    bool isV6 = false;
    bool up = false;
    bool loopback = false;
};

std::vector<InterfaceAddress> interfaceAddresses() {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        throw OSError(std::string("Cannot list the network interfaces: ") + std::strerror(errno));
    std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
    std::vector<InterfaceAddress> found;
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr) continue;
        const int family = entry->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const void* raw =
            family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr)->sin6_addr);
        if (!::inet_ntop(family, raw, text, sizeof text)) continue;
        found.push_back({.name = entry->ifa_name,
                         .address = text,
                         .isV6 = family == AF_INET6,
                         .up = (entry->ifa_flags & IFF_UP) != 0,
                         .loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0});
    }
    return found;
}

// The interface of the IPv4 default route with the lowest metric, from the
// kernel's routing table; nothing without one.
std::optional<std::string> defaultRouteInterface() {
    std::ifstream table("/proc/net/route");
    std::string line;
    std::getline(table, line);  // the column names
    std::optional<std::string> best;
    long bestMetric = std::numeric_limits<long>::max();
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string name, destination, gateway, flags, refCount, use;
        long metric = 0;
        if (!(fields >> name >> destination >> gateway >> flags >> refCount >> use >> metric))
            continue;
        const bool routeUp = (std::strtoul(flags.c_str(), nullptr, 16) & 0x1) != 0;  // RTF_UP
        if (destination == "00000000" && routeUp && metric < bestMetric) {
            best = name;
            bestMetric = metric;
        }
    }
    return best;
}

bool isLoopbackText(const std::string& address, bool isV6) {
    if (isV6) return address == "::1";
    in_addr raw{};
    return ::inet_pton(AF_INET, address.c_str(), &raw) == 1 && (ntohl(raw.s_addr) >> 24) == 127;
}

// The address in its usual text form ("010.0.0.1" is not an address; "::0:1" is "::1").
std::optional<std::pair<std::string, bool>> canonicalAddress(const std::string& text) {
    char out[INET6_ADDRSTRLEN] = {};
    in_addr v4{};
    if (::inet_pton(AF_INET, text.c_str(), &v4) == 1 &&
        ::inet_ntop(AF_INET, &v4, out, sizeof out))
        return std::pair{std::string(out), false};
    in6_addr v6{};
    if (::inet_pton(AF_INET6, text.c_str(), &v6) == 1 &&
        ::inet_ntop(AF_INET6, &v6, out, sizeof out))
        return std::pair{std::string(out), true};
    return std::nullopt;
}

}  // namespace

bool isIpAddress(const std::string& text) {
    return canonicalAddress(text).has_value();
}

LanAddress chooseLanAddress(const std::optional<std::string>& wanted) {
    const auto addresses = interfaceAddresses();
    if (wanted) {
        const auto canonical = canonicalAddress(*wanted);
        if (!canonical) throw UserError("--lan " + *wanted + " is not an IP address.");
        const auto& [address, isV6] = *canonical;
        if (isLoopbackText(address, isV6))
            throw UserError("--lan " + *wanted +
                            " is a loopback address, which other machines cannot reach.");
        for (const auto& candidate : addresses)
            if (candidate.address == address)
                return {candidate.name, candidate.address, candidate.isV6};
        throw UserError("--lan " + *wanted +
                        " is not an address of this machine; run without an address to use "
                        "the default one.");
    }
    auto usable = [](const InterfaceAddress& candidate) {
        return candidate.up && !candidate.loopback && !candidate.isV6;
    };
    if (const auto routeInterface = defaultRouteInterface())
        for (const auto& candidate : addresses)
            if (candidate.name == *routeInterface && usable(candidate))
                return {candidate.name, candidate.address, false};
    for (const auto& candidate : addresses)
        if (usable(candidate)) return {candidate.name, candidate.address, false};
    throw UserError(
        "This machine has no network address other than loopback, so nothing on the local "
        "network can reach a share. Connect to a network, or share without --lan.");
}

}  // namespace pwg
