#pragma once
// The port the local download server listens on.
#include <optional>

namespace pwg {

// With a port: answers it when it can be bound on 127.0.0.1, otherwise throws
// UserError "Port {port} is already in use or not available" (the user chose
// the port, so the user can choose another). Without one (or
// with 0, which would only let the system choose): answers a free port the
// system picks on all local addresses; never 0.
int getAvailablePort(std::optional<int> port = std::nullopt);

}  // namespace pwg
