#pragma once
// The worker thread of a tunnel program or fixed URL: connect, hand the URL
// to the runner, then listen until the tunnel ends. A tunnel that ends by
// itself after its URL was handed out is reported to the runner's watch, so
// the share stops instead of serving a link that leads nowhere.
#include <atomic>
#include <memory>

#include "bases/Kernel/Logger.hpp"
#include "bases/Tunnel/TunnelClient.hpp"
#include "bases/Tunnel/TunnelThread.hpp"

namespace pwg::tunnels {

class ExternalTunnelThread : public TunnelThread {
  public:
    ExternalTunnelThread(std::shared_ptr<SyncTunnelClient> client,
                         std::shared_ptr<TunnelResultQueue> resultQueue);

    // The client's shutdown (which ends a program), then its stop.
    void kill() override;

  protected:
    void run() override;

  private:
    std::shared_ptr<SyncTunnelClient> client_;
    Logger logger_;
    std::atomic<bool> killed_{false};  // the runner is stopping the tunnel
};

}  // namespace pwg::tunnels
