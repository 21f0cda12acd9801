// The Features addon's entry point: the feature manager factory, the class
// hooks of a share and the account commands.
#include "addons/Features/AccountCommands.hpp"
#include "addons/Features/FeatureManager.hpp"
#include "bases/Kernel/AddonUnit.hpp"

PWG_ADDON_SETUP {
    unit.provide(pwg::FeaturesAddonInterface{
        .createFeatureManager = &pwg::features::createFeatureManager,
        .shareClassHooks = std::make_shared<pwg::features::ShareHooks>(),
    });
    unit.setLoad(&pwg::features::subscribeAccountCommands);
}
