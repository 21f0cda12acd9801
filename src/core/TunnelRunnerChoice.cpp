#include "core/TunnelRunnerChoice.hpp"

#include "bases/Bore/BoreTunnel.hpp"
#include "bases/Kernel/Errors.hpp"
#include "bases/Kernel/Output.hpp"
#include "bases/Settings/SettingsGetter.hpp"

namespace pwg {

TunnelRunnerClass chooseTunnelRunnerClass() {
    auto& settings = SettingsGetter::getInstance();
    const auto hooks = shareClassHooksOf(settings.addonsManager());
    TunnelRunnerClassSources sources{.classHooks = *hooks, .tunnelsProvider = std::nullopt};
    if (settings.hasTunnelsSupport()) {
        const auto* tunnels = settings.addonsManager().getAddonInterface<TunnelsAddonInterface>("Tunnels");
        sources.tunnelsProvider =
            tunnels ? tunnels->createTunnelRunnerProvider : TunnelRunnerProviderFactory{};
    }
    static const Logger logger = getLogger("Core");
    return chooseTunnelRunnerClass(sources, logger);
}

TunnelRunnerClass chooseTunnelRunnerClass(const TunnelRunnerClassSources& sources,
                                          const Logger& logger) {
    TunnelRunnerClass chosen = tunnelRunnerClass(boreTunnelClient());
    chosen = sources.classHooks.getTunnelRunnerClass(std::move(chosen));
    if (!sources.tunnelsProvider) return chosen;
    try {
        const auto& factory = *sources.tunnelsProvider;
        if (!factory || !*factory) throw ImportError("The Tunnels addon offers no tunnel provider");
        auto provider = (*factory)();
        if (!provider) throw RuntimeError("No tunnel provider was created");
        return provider->getTunnelRunnerClass(chosen);
    } catch (const UserInterrupt&) {
        throw;
    } catch (const std::exception& e) {
        logger.error("Tunnel provider failed: " + describeException(e));
        sendException(logger, std::string(TUNNEL_CONFIGURATION_FAILURE));
        return chosen;
    }
}

}  // namespace pwg
