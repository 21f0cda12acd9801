// Test-only program: starts like pwg (kernel, settings, addons from the
// build tree), asks the feature manager for a signed API handler and makes
// signed calls with it, so end-to-end tests can watch a restored login
// authorize itself against the development service.
//
//   pwg-account-tool ADDONS_DIR [ENDPOINT [CALLS]]
//
// Prints one JSON line: {"ok":true,"replies":[...]} or {"ok":false,"error":
// type,"message":...}; status 0 or 1. ENDPOINT (default "_dev/signed") is
// called CALLS times (default 1), each through a new handler.
#include <iostream>
#include <string>
#include <typeinfo>

#include <nlohmann/json.hpp>

#include "bases/Kernel/AddonsManager.hpp"
#include "bases/Kernel/Kernel.hpp"
#include "bases/Settings/APIError.hpp"
#include "bases/Settings/SettingsGetter.hpp"

int main(int argc, char** argv) {
    using pwg::Json;
    if (argc < 2) {
        std::cerr << "usage: pwg-account-tool ADDONS_DIR [ENDPOINT [CALLS]]\n";
        return 2;
    }
    const std::string endpoint = argc > 2 ? argv[2] : "_dev/signed";
    const int calls = argc > 3 ? std::stoi(argv[3]) : 1;
    try {
        pwg::bootstrapKernel();
        pwg::AddonsManager::getInstance().setSearchPath({argv[1]});
        auto& settings = pwg::setupSettings(pwg::getLogger("AccountTool"));
        Json replies = Json::array();
        for (int i = 0; i < calls; ++i) {
            auto handler = settings.getFeatureManager().getDeviceAPIHandler();
            replies.push_back(handler->get(endpoint, {}, std::nullopt, {}));
        }
        std::cout << Json{{"ok", true}, {"replies", replies}}.dump() << std::endl;
        return 0;
    } catch (const std::exception& e) {
        std::string type = "Error";
        if (dynamic_cast<const pwg::UnauthorizedError*>(&e)) type = "UnauthorizedError";
        else if (dynamic_cast<const pwg::UnauthenticatedError*>(&e)) type = "UnauthenticatedError";
        else if (dynamic_cast<const pwg::RuntimeError*>(&e)) type = "RuntimeError";
        std::cout << Json{{"ok", false}, {"error", type}, {"message", e.what()}}.dump()
                  << std::endl;
        return 1;
    }
}
