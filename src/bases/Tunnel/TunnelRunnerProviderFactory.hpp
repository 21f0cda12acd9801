#pragma once
// How the core reaches the Tunnels addon's tunnel provider: the addon
// hands over a factory "createTunnelRunnerProvider"; a provider reads the
// user's tunnel configuration and derives a runner type from the one the
// share flow has chosen so far.
#include <cstdint>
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

using TunnelRunnerProviderFactory = std::function<std::shared_ptr<TunnelRunnerClassProvider>()>;

// What the Tunnels addon hands the program. VERSION changes with the struct.
struct TunnelsAddonInterface {
    static constexpr std::uint32_t VERSION = 1;
    TunnelRunnerProviderFactory createTunnelRunnerProvider;
};

}  // namespace pwg
