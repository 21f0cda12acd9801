#pragma once
// The runner type of the Tunnels addon: built on whatever runner type the
// share flow hands in, it publishes the port through the user's preferred
// tunnel program or fixed URL when one is usable, and otherwise behaves
// exactly like the runner it wraps. The tunnel is decided once, when the
// runner is made.
#include <memory>
#include <optional>
#include <string>

#include "bases/Tunnel/TunnelRunner.hpp"

namespace pwg::tunnels {

class TunnelRunnerProvider;

class ExternalTunnelRunner : public TunnelRunnerDecorator {
  public:
    ExternalTunnelRunner(std::unique_ptr<TunnelRunner> base,
                         std::shared_ptr<const TunnelRunnerProvider> provider);

    // The entry's display name (its key when it has none), or the wrapped
    // runner's type.
    std::string getTunnelType() override;
    // A client for the chosen entry; the wrapped runner's client when there
    // is none or it cannot be built.
    std::shared_ptr<TunnelClient> createClient(std::uint16_t port,
                                               const TunnelClientOptions& options = {}) override;
    // An ExternalTunnelThread for the addon's clients, the wrapped runner's
    // thread for any other.
    TunnelThreadAndQueue createTunnelThread(std::shared_ptr<TunnelClient> client) override;

    const std::optional<std::string>& preferredTunnel() const { return preferredTunnel_; }

  private:
    std::shared_ptr<const TunnelRunnerProvider> provider_;
    std::optional<std::string> preferredTunnel_;
};

}  // namespace pwg::tunnels
