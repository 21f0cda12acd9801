#include "addons/Tunnels/ExternalTunnelRunner.hpp"

#include "addons/Tunnels/ExternalTunnelClient.hpp"
#include "addons/Tunnels/ExternalTunnelThread.hpp"
#include "addons/Tunnels/StaticURLTunnelClient.hpp"
#include "addons/Tunnels/TunnelRunnerProvider.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Tunnel/TunnelThread.hpp"

namespace pwg::tunnels {

namespace {

bool hasFixedUrl(const Json& entry) {
    const auto url = entry.find("url");
    return url != entry.end() && url->is_string() && !url->get<std::string>().empty();
}

}  // namespace

ExternalTunnelRunner::ExternalTunnelRunner(std::unique_ptr<TunnelRunner> base,
                                           std::shared_ptr<const TunnelRunnerProvider> provider)
    : TunnelRunnerDecorator(std::move(base)), provider_(std::move(provider)) {
    try {
        preferredTunnel_ = provider_->getPreferredTunnel();
    } catch (const std::exception& e) {
        logger_.warning("Could not choose an external tunnel: " + std::string(e.what()));
    }
}

std::string ExternalTunnelRunner::getTunnelType() {
    if (!preferredTunnel_) return TunnelRunnerDecorator::getTunnelType();
    const auto entry = provider_->getTunnelConfig(*preferredTunnel_);
    if (entry) {
        const auto name = entry->find("name");
        if (name != entry->end() && name->is_string()) return name->get<std::string>();
    }
    return *preferredTunnel_;
}

std::shared_ptr<TunnelClient> ExternalTunnelRunner::createClient(
    std::uint16_t port, const TunnelClientOptions& options) {
    if (!preferredTunnel_) return TunnelRunnerDecorator::createClient(port, options);
    try {
        const auto entry = provider_->getTunnelConfig(*preferredTunnel_);
        if (!entry) throw KeyError("No config found for tunnel: " + *preferredTunnel_);
        if (hasFixedUrl(*entry)) return std::make_shared<StaticURLTunnelClient>(*entry, port);
        std::weak_ptr<const TunnelRunnerProvider> provider = provider_;
        return std::make_shared<ExternalTunnelClient>(
            *entry, port, [provider](const std::string& binary) {
                const auto alive = provider.lock();
                return alive ? alive->findProgram(binary) : std::nullopt;
            });
    } catch (const std::exception& e) {
        logger_.warning("External tunnel " + *preferredTunnel_ + " failed: " + e.what());
        return TunnelRunnerDecorator::createClient(port, options);
    }
}

TunnelThreadAndQueue ExternalTunnelRunner::createTunnelThread(
    std::shared_ptr<TunnelClient> client) {
    if (auto sync = std::dynamic_pointer_cast<SyncTunnelClient>(client)) {
        auto queue = std::make_shared<TunnelResultQueue>();
        return {std::make_shared<ExternalTunnelThread>(std::move(sync), queue), queue};
    }
    return TunnelRunnerDecorator::createTunnelThread(std::move(client));
}

}  // namespace pwg::tunnels
