#pragma once
// Brings the kernel and the settings up the way the program does at start-up,
// with no addon modules on the search path, so a test decides which addons
// exist by registering built-in stand-ins.
#include <string>
#include <utility>
#include <vector>

#include "bases/Kernel/Kernel.hpp"
#include "bases/Settings/SettingsGetter.hpp"

namespace pwg::test {

inline SettingsGetter& startProgram(
    std::vector<std::string> rawArguments,
    const std::vector<std::pair<std::string, AddonSetupFunction>>& builtinAddons = {}) {
    bootstrapKernel();
    auto& addons = AddonsManager::getInstance();
    addons.setSearchPath({"/nonexistent/pwg-core-tests"});
    for (const auto& [name, setup] : builtinAddons) addons.registerBuiltinAddon(name, setup);
    return setupSettings(getLogger("CoreTest"), std::move(rawArguments));
}

}  // namespace pwg::test
