#include "addons/API/CreateAPIHandler.hpp"

#include "addons/API/DefaultAPIHandler.hpp"
#include "addons/API/DeviceAPIHandler.hpp"
#include "addons/auth/CryptoInterface.hpp"
#include "bases/Kernel/Errors.hpp"

namespace pwg {
namespace {

std::optional<std::string> baseUrlOption(const APIHandlerOptions& options) {
    if (!options.baseUrl || options.baseUrl->empty()) return std::nullopt;
    return options.baseUrl;
}

}  // namespace

std::shared_ptr<APIHandler> createAPIHandler(const std::string& handlerType,
                                             const APIHandlerOptions& options) {
    if (handlerType.empty() || handlerType == "default") {
        return std::make_shared<DefaultAPIHandler>(baseUrlOption(options));
    }
    if (handlerType == "device") {
        return std::make_shared<DeviceAPIHandler>(
            baseUrlOption(options), DeviceCredentials{
                                        .sessionToken = options.sessionToken,
                                        .deviceId = options.deviceId,
                                        .privateKey = options.privateKey,
                                        .crypto = options.crypto,
                                        .serverTime = options.serverTime,
                                    });
    }
    throw KeyError("Unknown API handler type: " + handlerType);
}

}  // namespace pwg
