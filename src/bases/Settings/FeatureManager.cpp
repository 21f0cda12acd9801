#include "bases/Settings/FeatureManager.hpp"

#include "bases/Settings/Constants.hpp"

namespace pwg {

std::vector<std::string> DummyFeatureManager::getUploadRetentionTimes() {
    std::vector<std::string> names;
    for (const auto& [name, duration] : RETENTION_TIMES) names.push_back(name);
    return names;
}

}  // namespace pwg
