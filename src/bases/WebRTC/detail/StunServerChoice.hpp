#pragma once
// Which of the configured STUN servers a peer connection gets. The stack
// takes one server per connection, so the manager asks them all once, in
// their order, and uses the first that answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pwg::detail {

// Host and port of "stun:host:port" ("stun://" and "[v6]" accepted);
// nothing for anything else.
std::optional<std::pair<std::string, std::uint16_t>> stunHostPort(const std::string& server);

// Sends a STUN binding request to every server at once (again every
// half-second while none answers) and answers the first in list order that
// replies with a binding success for its own request: a server is passed
// over once its address cannot be found, its host refuses, or `wait` is
// over. Nothing when none answered; `stop`, when set, ends the wait early.
std::optional<std::string> firstAnsweringStunServer(const std::vector<std::string>& servers,
                                                    std::chrono::milliseconds wait,
                                                    const std::atomic<bool>* stop = nullptr);

}  // namespace pwg::detail
