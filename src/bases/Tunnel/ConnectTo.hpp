#pragma once
// PWG_CONNECT_TO: curl-style "HOST:PORT:CONNECT_HOST:CONNECT_PORT" entries,
// separated by commas, that send the TCP connection for HOST:PORT elsewhere
// while TLS keeps checking the original name. A self-hosted tunnel server
// without its own DNS names, and the tests, rely on it.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pwg {

struct ConnectToEntry {
    std::string host;                          // empty: any host
    std::optional<std::uint16_t> port;         // absent: any port
    std::string connectHost;                   // empty: the original host
    std::optional<std::uint16_t> connectPort;  // absent: the original port
};

struct ConnectTarget {
    std::string host;
    std::uint16_t port = 0;
};

// Parses the setting; malformed entries are skipped, as curl skips them.
std::vector<ConnectToEntry> parseConnectTo(std::string_view setting);

// Where a connection to host:port goes: the first matching entry's target,
// else host:port itself. Host names compare without regard to case.
ConnectTarget resolveConnectTo(const std::vector<ConnectToEntry>& entries, const std::string& host,
                               std::uint16_t port);

// The same with the entries of PWG_CONNECT_TO as the environment has it now.
ConnectTarget resolveConnectTo(const std::string& host, std::uint16_t port);

}  // namespace pwg
