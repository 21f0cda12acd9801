#pragma once
// Whether a tunnel server's HTTPS front is there before a tunnel is built on it.
#include <chrono>
#include <string>

namespace pwg {

// An HTTPS GET of "https://<domain>/": any answer, whatever its status, shows
// the server is there. Throws the client's error when none comes within
// `timeout`; reads at most a small part of any body.
void probeTunnelServer(const std::string& domain, std::chrono::seconds timeout);

}  // namespace pwg
