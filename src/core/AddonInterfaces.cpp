/*
 * Tells the addons manager which interface type goes with each of five addon names by calling
 * expectInterface once per pair, and does nothing else.
 */
#include "core/AddonInterfaces.hpp"

#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Settings/APIHandler.hpp"
#include "bases/Settings/FeatureManager.hpp"
#include "bases/Tunnel/TunnelRunnerProviderFactory.hpp"
#include "core/Core.hpp"
#include "core/UploadStrategy.hpp"

namespace pwg {

void expectAddonInterfaces(AddonsManager& addons) {
    addons.expectInterface<APIAddonInterface>("API");
    addons.expectInterface<FeaturesAddonInterface>("Features");
    addons.expectInterface<UploadAddonInterface>("Upload");
    addons.expectInterface<TunnelsAddonInterface>("Tunnels");
    addons.expectInterface<GUIAddonInterface>("GUI");
}

}  // namespace pwg
