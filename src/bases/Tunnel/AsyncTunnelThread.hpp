#pragma once
// The worker thread that runs an asynchronous tunnel client on an event loop
// of its own: connect, report the URL through the result queue, listen until
// the tunnel ends. The loop lives in the source file, so including this
// header does not pull the event-loop library in.
#include <memory>

#include "bases/Tunnel/TunnelThread.hpp"

namespace pwg {

class AsyncTunnelClient;

class AsyncTunnelThread : public TunnelThread {
  public:
    AsyncTunnelThread(std::shared_ptr<AsyncTunnelClient> client,
                      std::shared_ptr<TunnelResultQueue> resultQueue);
    ~AsyncTunnelThread() override;

    // Submits the client's shutdown to the loop and waits up to 2 seconds.
    void kill() override;

  protected:
    void run() override;

  private:
    struct Loop;
    // Declared first so that it outlives the loop, whose pending work refers to it.
    std::shared_ptr<AsyncTunnelClient> client_;
    std::unique_ptr<Loop> loop_;
};

}  // namespace pwg
