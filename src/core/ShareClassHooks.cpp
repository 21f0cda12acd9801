#include "core/ShareClassHooks.hpp"

#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Settings/FeatureManager.hpp"

namespace pwg {

// Out of line, so the type has one identity across the program and its
// addon modules.
ShareClassHooks::~ShareClassHooks() = default;

ShareClassHooksPointer shareClassHooksOf(const AddonsManager& addons) {
    if (addons.isAddonLoaded("Features"))
        if (const auto* features = addons.getAddonInterface<FeaturesAddonInterface>("Features");
            features && features->shareClassHooks)
            return features->shareClassHooks;
    return std::make_shared<ShareClassHooks>();
}

}  // namespace pwg
