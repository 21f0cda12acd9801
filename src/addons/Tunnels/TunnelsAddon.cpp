// The Tunnels addon's entry point: the tunnel provider factory the share
// flows ask for, and load(), which adds --preferred-tunnel to the share
// command.
#include "addons/Tunnels/TunnelRunnerProvider.hpp"
#include "bases/Kernel/AddonUnit.hpp"

PWG_ADDON_SETUP {
    unit.provide(pwg::TunnelsAddonInterface{
        .createTunnelRunnerProvider = []() -> std::shared_ptr<pwg::TunnelRunnerClassProvider> {
            return pwg::tunnels::createTunnelRunnerProvider();
        }});
    unit.setLoad(&pwg::tunnels::load);
}
