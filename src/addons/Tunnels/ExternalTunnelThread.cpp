#include "addons/Tunnels/ExternalTunnelThread.hpp"

namespace pwg::tunnels {

ExternalTunnelThread::ExternalTunnelThread(std::shared_ptr<SyncTunnelClient> client,
                                           std::shared_ptr<TunnelResultQueue> resultQueue)
    : TunnelThread(std::move(resultQueue)),
      client_(std::move(client)),
      logger_(getLogger("Tunnels")) {}

void ExternalTunnelThread::run() {
    bool reported = false;
    try {
        if (!client_->connect()) {
            if (!killed_) logger_.error("Failed to connect to the server. Exiting.");
            return;
        }
        resultQueue()->put({true, client_->getTunnelURL()});
        reported = true;
        client_->listen();
    } catch (const std::exception& e) {
        recordFailure(std::current_exception());
        resultQueue()->put({false, std::nullopt});
        const bool stopping = killed_.exchange(true);
        kill();
        if (reported && !stopping) {
            logger_.error(std::string("The tunnel ended: ") + e.what());
            watch().failed(e.what());
        }
    }
}

void ExternalTunnelThread::kill() {
    killed_ = true;
    try {
        client_->shutdown();
    } catch (const std::exception& e) {
        logger_.debug("Error during tunnel shutdown: " + std::string(e.what()));
    }
    client_->stop();
}

}  // namespace pwg::tunnels
