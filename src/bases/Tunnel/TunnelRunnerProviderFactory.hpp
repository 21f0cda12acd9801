#pragma once
// How the core reaches the Tunnels addon's tunnel provider: the addon
// registers a factory "createTunnelRunnerProvider"; a provider reads the
// user's tunnel configuration and derives a runner type from the one the
// share flow has chosen so far.
#include <functional>
#include <memory>

#include "bases/Tunnel/TunnelRunner.hpp"

namespace pwg {

class TunnelRunnerClassProvider {
  public:
    virtual ~TunnelRunnerClassProvider() = default;
    // A runner type built on `baseTunnelRunnerClass`.
    virtual TunnelRunnerClass getTunnelRunnerClass(TunnelRunnerClass baseTunnelRunnerClass) = 0;
};

// The Tunnels addon's object "createTunnelRunnerProvider".
using TunnelRunnerProviderFactory = std::function<std::shared_ptr<TunnelRunnerClassProvider>()>;

}  // namespace pwg
