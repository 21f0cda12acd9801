#pragma once
// The worker thread that runs an asynchronous tunnel client on an event loop
// of its own: connect, report the URL through the result queue, listen until
// the tunnel ends. A tunnel whose connection is lost is registered again
// (see ReconnectPolicy) and its watch told of the loss and of the outcome.
// The loop lives in the source file, so including this header does not pull
// the event-loop library in.
#include <chrono>
#include <memory>

#include "bases/Tunnel/TunnelThread.hpp"

namespace pwg {

class AsyncTunnelClient;

// How a lost tunnel is restored: a first attempt at once, then attempts after
// pauses that double from firstPause up to longestPause, each attempt allowed
// attemptLimit, until giveUpAfter has passed since the loss. The old public
// address is asked for until the server has refused it sameAddressRefusals
// times; then any address is taken (and the new link announced).
struct ReconnectPolicy {
    std::chrono::milliseconds firstPause{1000};
    std::chrono::milliseconds longestPause{8000};
    std::chrono::milliseconds attemptLimit{15000};
    std::chrono::milliseconds giveUpAfter{120000};
    int sameAddressRefusals = 3;
};

class AsyncTunnelThread : public TunnelThread {
  public:
    AsyncTunnelThread(std::shared_ptr<AsyncTunnelClient> client,
                      std::shared_ptr<TunnelResultQueue> resultQueue, ReconnectPolicy policy = {});
    ~AsyncTunnelThread() override;

    // Submits the client's shutdown to the loop and waits up to 2 seconds.
    void kill() override;

  protected:
    void run() override;

  private:
    struct Loop;
    // Declared first so that it outlives the loop, whose pending work refers to it.
    std::shared_ptr<AsyncTunnelClient> client_;
    ReconnectPolicy policy_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace pwg
