// The Features addon's entry point: the feature manager factory and the
// account commands.
#include "addons/Features/AccountCommands.hpp"
#include "addons/Features/FeatureManager.hpp"
#include "bases/Kernel/AddonUnit.hpp"

PWG_ADDON_SETUP {
    unit.registerObject("createFeatureManager",
                        pwg::FeatureManagerFactory{&pwg::features::createFeatureManager});
    unit.setLoad(&pwg::features::subscribeAccountCommands);
}
